#!/usr/bin/env python3
"""The generator refuses tables that would give wrong records, and says where."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src', 'cfg', 'records'))
import gen_records as gen  # noqa: E402

GOOD = """
@struct 1033 CfgID
CSID   u32                  -  -  1  -  -  -  -
DBID   u32                  -  -  2  -  -  -  -
type   enum:CfgObjectType   -  -  3  -  -  -  -

@struct 1044 CfgObjectResource
resourceType  i32           -  -  -  -  -        -  -
objectDBID    u32           -  -  1  -  id.DBID  -  -
objectType    enum:CfgObjectType -  -  2  -  id.type  -  -

@object 1 CfgSwitch
DBID       u32              34  -   1  -  -  -  -
name       string           89  -   -  -  -  -  -
resources  list:CfgObjectResource 442 369 - - - - -
state      enum:CfgObjectState 157 - - 1 - - -

@delta 1 CfgDeltaSwitch
deltaSwitch       record:CfgSwitch   61  -  -  -  -  -              -
deletedResources  list:CfgID         443 -  -  -  -  del:resources  -
"""
ENUMS = [('CfgObjectType', [('CFGNoObject', 0)]), ('CfgObjectState', [('CFGNoObjectState', 0)])]


def records(text):
    with tempfile.NamedTemporaryFile('w', suffix='.tbl', delete=False) as f:
        f.write(text)
    try:
        return gen.read_table(f.name)
    finally:
        os.unlink(f.name)


class Generator(unittest.TestCase):
    def refuses(self, text, words):
        with self.assertRaises(gen.Fail) as cm:
            gen.check(records(text), ENUMS)
        self.assertIn(words, str(cm.exception))

    def test_good_table_lays_out_both_targets(self):
        recs = records(GOOD)
        gen.check(recs, ENUMS)
        switch = [r for r in recs if r.name == 'CfgSwitch'][0]
        self.assertEqual(gen.ptr_layout(switch.fields, 4), ([0, 4, 8, 12], 16))
        # On 64 bits a pointer after an odd number of words is aligned to 8.
        self.assertEqual(gen.ptr_layout(switch.fields, 8), ([0, 8, 16, 24], 32))
        text = gen.gen_table(recs, ENUMS)
        self.assertIn('DelForm::ID', text)
        self.assertIn('PartnerRole::Deleted', text)

    def test_refusals(self):
        cases = [
            (GOOD.replace('list:CfgObjectResource', 'list:CfgNothing'), 'no record CfgNothing'),
            (GOOD.replace('enum:CfgObjectState', 'enum:CfgNoState'), 'no enumeration CfgNoState'),
            (GOOD.replace('del:resources', 'del:nothing'), 'partner del:nothing'),
            (GOOD.replace('u32                  -  -  2', 'u32                  -  -  4'), 'key positions'),
            (GOOD.replace('@object 1 CfgSwitch', '@object 1 CfgSwitch colour=red'), 'unknown options'),
            (GOOD.replace('resourceType  i32           -  -  -  -  -',
                          'resourceType  i32           -  -  -  -  int'), 'deletion key'),
            (GOOD + '\n@object 2 CfgSwitch\nDBID u32 - - 1 - - - -\n', 'CfgSwitch twice'),
            (GOOD.replace('name       string', 'DBID       string'), 'field name twice'),
        ]
        for text, words in cases:
            with self.subTest(words=words):
                self.refuses(text, words)

    def test_malformed_rows_name_their_line(self):
        for text, words in [
            (GOOD.replace('name       string           89  -   -  -  -  -  -', 'name string 89'), '9 wanted'),
            (GOOD.replace('name       string', 'name       text'), 'unknown type word text'),
            (GOOD.replace('state      enum:CfgObjectState 157 - - 1', 'state      kv 157 - - 1'), 'defaults'),
            ('DBID u32 - - 1 - - - -\n', 'before the first record'),
        ]:
            with self.subTest(words=words):
                with self.assertRaises(gen.Fail) as cm:
                    records(text)
                self.assertIn(words, str(cm.exception))
                self.assertRegex(str(cm.exception), r'\.tbl:\d+')

    def test_enum_table_forms(self):
        with tempfile.NamedTemporaryFile('w', suffix='.tbl', delete=False) as f:
            f.write('T: A B|C 7=D E\n    F\nK: K0 K{1..3} KMax\n')
        try:
            enums = gen.read_enums(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(enums[0], ('T', [('A', 0), ('B', 1), ('C', 1), ('D', 7), ('E', 8), ('F', 9)]))
        self.assertEqual(enums[1][1][-1], ('KMax', 4))
        self.assertEqual(enums[1][1][2], ('K2', 2))

    def test_checked_in_tables_pass(self):
        recs, enums = gen.load()
        self.assertEqual(len(recs), 126)


if __name__ == '__main__':
    unittest.main()
