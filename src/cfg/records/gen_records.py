#!/usr/bin/env python3
"""Generates the configuration records from the tables in tables/.

Emits data only: the public C header with the record structures and the
enumerations, and the C++ descriptor arrays that the record engines walk.

  gen_records.py                 write the generated files into the source tree
  gen_records.py --out DIR       write them under DIR (same relative paths)
  gen_records.py --compare DIR   compare the copies under DIR with the source
                                 tree; print a diff and fail on a difference

Type words of the tables:
  u32 i32 long time flag string kv     scalars, owned text, key-value list
  long                                 signed 32-bit field declared long
  enum:<Type>                          signed 32-bit value of an enumeration
  id                                   inline CfgID (three words in the record)
  struct:<Rec>                         owned pointer to a sub-record
  record:<Rec>                         in a delta: owned pointer to a record of new values
  list:u32 list:int list:string list:<Rec>   owned LIST of that element form
  aces                                 the entries of an access-control list, in place
"""

import difflib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
HEADER = 'include/kestova/cfgrecords.h'
TABLE = 'src/cfg/records/cfg_tables.h'

KINDS = {'object': 'COCT_OBJECT', 'delta': 'COCT_DELTA', 'brief': 'COCT_BRIEF', 'struct': 'COCT_STRUCT'}
SCALARS = {'u32': 'uint32_t', 'i32': 'int32_t', 'long': 'int32_t', 'time': 'int32_t', 'flag': 'CfgFlag'}
FIELD_KIND = {'u32': 'U32', 'i32': 'I32', 'long': 'Long', 'time': 'Time', 'flag': 'Flag', 'enum': 'Enum',
              'string': 'String', 'kv': 'KVList', 'id': 'InlineID', 'struct': 'Struct', 'record': 'Record',
              'aces': 'ACEs', 'list:u32': 'ListU32', 'list:int': 'ListInt', 'list:string': 'ListString',
              'list': 'ListRecord'}
DEL_ROLE = {'-': 'None', 'int': 'Int', 'u32': 'U32', 'string': 'String', 'id.DBID': 'IdDBID', 'id.type': 'IdType'}
PARTNER = {'sub': 'Sub', 'del': 'Deleted', 'chg': 'Changed', 'add': 'Added'}


class Fail(Exception):
    pass


class Field:
    def __init__(self, rec, cols, where):
        if len(cols) != 9:
            raise Fail(f'{where}: {len(cols)} columns, 9 wanted')
        self.name, self.type, attr, gate, key, init, dele, partner, pack = cols
        self.where = where
        self.attr = None if attr == '-' else int(attr)
        self.gate = None if gate == '-' else int(gate)
        self.key = 0 if key == '-' else int(key)
        self.init = None if init == '-' else init
        if dele not in DEL_ROLE:
            raise Fail(f'{where}: unknown deletion role {dele}')
        self.dele = dele
        self.partner = None if partner == '-' else partner
        self.pack = None if pack == '-' else pack
        word, _, ref = self.type.partition(':')
        if self.type in FIELD_KIND:
            self.word, self.ref = self.type, None
        elif word in ('enum', 'struct', 'record', 'list') and ref:
            self.word, self.ref = word, ref
        else:
            raise Fail(f'{where}: unknown type word {self.type}')
        if self.init is not None and self.word == 'string' and not re.fullmatch(r'"[^"\\]*"', self.init):
            raise Fail(f'{where}: a string default is quoted text')
        if self.init is not None and self.word not in ('string', 'u32', 'i32', 'long', 'time', 'flag', 'enum'):
            raise Fail(f'{where}: only scalars and strings have defaults')


class Record:
    def __init__(self, kind, rid, name, opts, where):
        self.kind, self.id, self.name, self.where = kind, rid, name, where
        self.schema_class = opts.pop('class', name)
        self.dbid = opts.pop('dbid', None)
        # Objects and deltas pack under their type name when no name is given; structures under none.
        self.default_name = opts.pop('default', name if kind in ('object', 'delta') else None)
        if opts:
            raise Fail(f'{where}: unknown options {opts}')
        self.fields = []


def read_table(path):
    recs, rec = [], None
    rel = os.path.relpath(path, ROOT)
    with open(path) as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip('\n')
            where = f'{rel}:{no}'
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            cols = line.split()
            if cols[0].startswith('@'):
                kind = cols[0][1:]
                if kind not in KINDS or len(cols) < 3:
                    raise Fail(f'{where}: bad record header')
                opts = dict(c.split('=', 1) for c in cols[3:])
                rec = Record(kind, int(cols[1]), cols[2], opts, where)
                recs.append(rec)
            elif rec is None:
                raise Fail(f'{where}: field before the first record')
            else:
                rec.fields.append(Field(rec, cols, where))
    return recs


def read_enums(path):
    enums, lines = [], []
    with open(path) as f:
        for line in f:
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            if line[0].isspace():
                lines[-1] += ' ' + line.strip()
            else:
                lines.append(line)
    for line in lines:
        name, _, body = line.partition(':')
        values, nxt = [], 0
        for tok in body.split():
            m = re.fullmatch(r'(\d+)=(.*)', tok)
            if m:
                nxt, tok = int(m.group(1)), m.group(2)
            m = re.fullmatch(r'(\w+)\{(\d+)\.\.(\d+)\}', tok)
            names = [[m.group(1) + str(i)] for i in range(int(m.group(2)), int(m.group(3)) + 1)] if m \
                else [tok.split('|')]
            for group in names:
                for n in group:
                    if not re.fullmatch(r'\w+', n):
                        raise Fail(f'enum {name}: bad value name {n}')
                    values.append((n, nxt))
                nxt += 1
        enums.append((name.strip(), values))
    return enums


def ptr_layout(fields, psize):
    """Offsets of the fields and the record size for a pointer size."""
    off, align, out = 0, 4, []
    for f in fields:
        if f.word in ('u32', 'i32', 'long', 'time', 'flag', 'enum'):
            size, al = 4, 4
        elif f.word == 'id':
            size, al = 12, 4
        elif f.word == 'aces':
            size, al = 16, 4
        else:
            size, al = psize, psize
        off = (off + al - 1) // al * al
        out.append(off)
        off += size
        align = max(align, al)
    return out, (off + align - 1) // align * align


def load():
    tdir = os.path.join(HERE, 'tables')
    recs = []
    for name in ('structs.tbl', 'objects.tbl', 'deltas.tbl'):
        recs += read_table(os.path.join(tdir, name))
    enums = read_enums(os.path.join(tdir, 'enums.tbl'))
    check(recs, enums)
    return recs, enums


def check(recs, enums):
    byname = {}
    for r in recs:
        if r.name in byname:
            raise Fail(f'{r.where}: record {r.name} twice')
        byname[r.name] = r
        names = [f.name for f in r.fields]
        if len(set(names)) != len(names):
            raise Fail(f'{r.where}: a field name twice in {r.name}')
    enum_names = {e[0] for e in enums}
    seen = {}
    for ename, values in enums:
        for n, v in values:
            if n in seen:
                raise Fail(f'enum value {n} in {ename} and {seen[n]}')
            seen[n] = ename
    for r in recs:
        keys = sorted(f.key for f in r.fields if f.key)
        if keys != list(range(1, len(keys) + 1)):
            raise Fail(f'{r.where}: key positions of {r.name} are not 1..n')
        for f in r.fields:
            if f.word == 'enum' and f.ref not in enum_names:
                raise Fail(f'{f.where}: no enumeration {f.ref}')
            if f.word in ('struct', 'record', 'list') and f.ref not in byname:
                raise Fail(f'{f.where}: no record {f.ref}')
        if r.kind == 'delta':
            target = delta_target(r, byname)
            for f in r.fields:
                if f.partner:
                    role, _, tname = f.partner.partition(':')
                    if role not in PARTNER or tname not in [x.name for x in target.fields]:
                        raise Fail(f'{f.where}: partner {f.partner} not in {target.name}')
        roles = [(i, f.dele) for i, f in enumerate(r.fields) if f.dele != '-']
        if roles and not (roles == [(0, roles[0][1])] and roles[0][1] in ('int', 'u32', 'string')) \
                and sorted(x[1] for x in roles) != ['id.DBID', 'id.type']:
            raise Fail(f'{r.where}: a deletion key is a bare first field or a CfgID pair')
        if r.dbid:
            head, _, sub = r.dbid.partition('.')
            h = [f for f in r.fields if f.name == head]
            if not h or h[0].word != 'struct' or sub not in [x.name for x in byname[h[0].ref].fields]:
                raise Fail(f'{r.where}: bad dbid path {r.dbid}')
        for psize in (4, 8):
            offs, _ = ptr_layout(r.fields, psize)
            if any(b <= a for a, b in zip(offs, offs[1:])):
                raise Fail(f'{r.where}: offsets do not rise')


def delta_target(r, byname):
    """The record that a delta changes: its object record, or the structure of 1011 and 1012."""
    name = 'Cfg' + r.name[len('CfgDelta'):]
    if name not in byname:
        raise Fail(f'{r.where}: delta {r.name} changes no record')
    return byname[name]


def family(recs, kind):
    return sorted((r for r in recs if r.kind == kind), key=lambda r: r.id)


def c_field(f):
    comment = ''
    if f.word in SCALARS:
        ctype = SCALARS[f.word]
        if f.word == 'time':
            comment = 'time'
    elif f.word == 'enum':
        ctype = f.ref
    elif f.word == 'string':
        ctype = 'char*'
    elif f.word == 'kv':
        ctype = 'TKVList*'
    elif f.word == 'id':
        ctype = 'CfgID'
    elif f.word in ('struct', 'record'):
        ctype = f.ref + '*'
    elif f.word == 'aces':
        return 'CfgACE ACEs[1];', 'count entries in place'
    else:
        ctype = 'LIST*'
        comment = 'of ' + (f.ref if f.word == 'list' else f.type.split(':')[1].replace('u32', 'unsigned'))
    return f'{ctype} {f.name};', comment


def gen_header(recs, enums):
    o = []
    w = o.append
    w('/* Generated by src/cfg/records/gen_records.py from its tables: do not edit. */')
    w('/* Configuration records: the object, structure, brief and delta records and the enumerations')
    w('   of their fields. Every scalar is 32 bits wide on every target; pointers are owned. */')
    w('#ifndef KESTOVA_CFGRECORDS_H')
    w('#define KESTOVA_CFGRECORDS_H')
    w('')
    w('#include <stdint.h>')
    w('')
    w('#include "kestova/export.h"')
    w('#include "kestova/glist.h"')
    w('#include "kestova/kvlist.h"')
    w('')
    w('KS_EXTERN_C_BEGIN')
    w('')
    w('/* Enumerations: the fields hold the value as a signed 32-bit number. */')
    for name, values in enums:
        w('')
        w(f'enum _{name} {{')
        for n, v in values:
            w(f'    {n} = {v},')
        w('};')
        w(f'typedef int32_t {name};')
    w('')
    order = family(recs, 'struct') + family(recs, 'brief') + family(recs, 'object') + family(recs, 'delta')
    w('/* Record types. */')
    for r in order:
        w(f'typedef struct _{r.name} {r.name};')
    titles = {'struct': 'Structure records', 'brief': 'Brief records', 'object': 'Object records',
              'delta': 'Delta records'}
    last = None
    for r in order:
        if r.kind != last:
            w('')
            w(f'/* {titles[r.kind]}. */')
            last = r.kind
        w('')
        w(f'/* {r.id} */')
        w(f'struct _{r.name} {{')
        decls = [c_field(f) for f in r.fields]
        width = max(len(d) for d, _ in decls)
        for d, c in decls:
            w(f'    {d.ljust(width)} /* {c} */' if c else f'    {d}')
        w('};')
    w('')
    w('KS_EXTERN_C_END')
    w('')
    w('#endif')
    return '\n'.join(o) + '\n'


def cstr(s):
    return 'nullptr' if s is None else '"' + s + '"'


def gen_table(recs, enums):
    o = []
    w = o.append
    byname = {r.name: r for r in recs}
    enum_index = {e[0]: i for i, e in enumerate(enums)}
    w('// Generated by src/cfg/records/gen_records.py from its tables: do not edit.')
    w('// The descriptors of the 126 configuration records and of the enumerations of their fields.')
    w('#pragma once')
    w('')
    w('#include <cstddef>')
    w('')
    w('#include "cfg/records/cfg_desc.h"')
    w('')
    w('namespace kestova::cfg {')
    w('')
    w('// Expected layout, computed by the generator for 4- and 8-byte pointers.')
    w('#define KSCFG_AT(p4, p8) (sizeof(void*) == 4 ? (p4) : (p8))')
    for r in recs:
        o4, s4 = ptr_layout(r.fields, 4)
        o8, s8 = ptr_layout(r.fields, 8)
        w(f'static_assert(sizeof({r.name}) == KSCFG_AT({s4}, {s8}));')
        for f, a, b in zip(r.fields, o4, o8):
            w(f'static_assert(offsetof({r.name}, {f.name}) == KSCFG_AT({a}, {b}));')
    w('#undef KSCFG_AT')
    w('')
    w('// Enumerations, in the order of the table.')
    for name, values in enums:
        w(f'inline constexpr EnumValue kEnum_{name}[] = {{')
        for n, v in values:
            w(f'    {{"{n}", {v}}},')
        w('};')
    w('inline constexpr EnumDesc kEnums[] = {')
    for name, values in enums:
        w(f'    {{"{name}", kEnum_{name}, {len(values)}}},')
    w('};')
    w('')
    for r in recs:
        target = delta_target(r, byname) if r.kind == 'delta' else None
        w(f'inline constexpr FieldDesc kFields_{r.name}[] = {{')
        for f in r.fields:
            ref_kind, ref_id = 'COCT_UNKNOWN', 0
            if f.word in ('struct', 'record', 'list'):
                ref_kind, ref_id = KINDS[byname[f.ref].kind], byname[f.ref].id
            enum = enum_index[f.ref] if f.word == 'enum' else -1
            kind = FIELD_KIND[f.type] if f.type in FIELD_KIND else FIELD_KIND[f.word]
            has_init = f.init is not None and f.word != 'string'
            init_text = f.init[1:-1] if f.init is not None and f.word == 'string' else None
            init_val = int(f.init) if has_init else 0
            role, pidx = 'None', -1
            if f.partner:
                p, _, tname = f.partner.partition(':')
                role = PARTNER[p]
                pidx = [x.name for x in target.fields].index(tname)
            w(f'    {{"{f.name}", FieldKind::{kind}, {f.key}, DelRole::{DEL_ROLE[f.dele]}, '
              f'PartnerRole::{role}, offsetof({r.name}, {f.name}), {ref_kind}, {ref_id}, {enum}, '
              f'{f.attr or 0}, {-1 if f.gate is None else f.gate}, {"true" if has_init else "false"}, '
              f'{init_val}u, {cstr(init_text)}, {pidx}, {cstr(f.pack)}}},')
        w('};')
    w('')
    w('// The four families, each in identifier order.')
    for kind, arr in (('object', 'kObjectRecords'), ('struct', 'kStructRecords'), ('brief', 'kBriefRecords'),
                      ('delta', 'kDeltaRecords')):
        w(f'inline constexpr RecordDesc {arr}[] = {{')
        for r in family(recs, kind):
            dbid, dsub = -1, -1
            if r.dbid:
                head, _, sub = r.dbid.partition('.')
                dbid = [f.name for f in r.fields].index(head)
                hf = r.fields[dbid]
                dsub = [f.name for f in byname[hf.ref].fields].index(sub)
            elif r.kind == 'object':
                dbid = 0
            tk, tid = 'COCT_UNKNOWN', 0
            if r.kind == 'delta':
                t = delta_target(r, byname)
                tk, tid = KINDS[t.kind], t.id
            roles = {f.dele for f in r.fields} - {'-'}
            form = 'Record'
            if roles:
                form = 'ID' if roles == {'id.DBID', 'id.type'} else DEL_ROLE[roles.pop()]
            w(f'    {{{KINDS[r.kind]}, {r.id}, "{r.name}", "{r.schema_class}", sizeof({r.name}), '
              f'kFields_{r.name}, {len(r.fields)}, {dbid}, {dsub}, {tk}, {tid}, {cstr(r.default_name)}, '
              f'DelForm::{form}}},')
        w('};')
    w('')
    w('// The descriptor of each record structure, for the typed entry points.')
    w('template <class T> struct record_of;')
    for kind, arr in (('object', 'kObjectRecords'), ('struct', 'kStructRecords'), ('brief', 'kBriefRecords'),
                      ('delta', 'kDeltaRecords')):
        for i, r in enumerate(family(recs, kind)):
            w(f'template <> struct record_of<_{r.name}> {{')
            w(f'    static constexpr const RecordDesc* desc = &{arr}[{i}];')
            w('};')
    w('')
    w('}  // namespace kestova::cfg')
    return '\n'.join(o) + '\n'


def outputs():
    recs, enums = load()
    return {HEADER: gen_header(recs, enums), TABLE: gen_table(recs, enums)}


def main(argv):
    try:
        files = outputs()
    except Fail as e:
        print(f'gen_records.py: {e}', file=sys.stderr)
        return 1
    if len(argv) == 3 and argv[1] == '--compare':
        bad = 0
        for rel in files:
            mine = open(os.path.join(argv[2], rel)).read().splitlines(keepends=True)
            src = os.path.join(ROOT, rel)
            kept = open(src).read().splitlines(keepends=True) if os.path.exists(src) else []
            diff = list(difflib.unified_diff(kept, mine, rel + ' (checked in)', rel + ' (generated)'))
            if diff:
                bad = 1
                sys.stdout.writelines(diff[:200])
        if bad:
            print('The checked-in generated files differ: run src/cfg/records/gen_records.py')
        return bad
    if len(argv) == 3 and argv[1] == '--out':
        base = argv[2]
    elif len(argv) == 1:
        base = ROOT
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for rel, text in files.items():
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = open(path).read() if os.path.exists(path) else None
        if old != text:
            with open(path, 'w') as f:
                f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
