// Reading scenario files and running their actions.
#include "tsim/scenario.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tsim {

namespace {

// Words separated by blanks; "..." groups a word with blanks (\" and \\ inside).
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
    // Old contents go first, so a blank line or one holding just a comment returns true with no
    // words, and parseScenario skips it.
    words.clear();
    std::size_t k = 0;
    while (k < line.size()) {
        while (k < line.size() && (line[k] == ' ' || line[k] == '\t' || line[k] == '\r'))
            ++k;
        if (k >= line.size())
            break;
        // A # starts a comment only where a word would begin; inside a word, as in a#b, it is an
        // ordinary character.
        if (line[k] == '#')
            break;
        std::string w;
        bool quoted = false;
        while (k < line.size() && (quoted || (line[k] != ' ' && line[k] != '\t' && line[k] != '\r'))) {
            char c = line[k++];
            if (c == '"') {
                // Quotes may open and close in the middle of a word and are not stored: text="a b"
                // becomes the one word text=a b, and "" alone gives an empty word.
                quoted = !quoted;
            } else if (quoted && c == '\\' && k < line.size()) {
                // Inside quotes the character after a backslash is taken as it stands, so \n gives
                // n, not a line break. Outside quotes a backslash is kept like any other
                // character.
                w += line[k++];
            } else {
                w += c;
            }
        }
        // A quote has to close on its own line, because the parser hands over one line at a time.
        if (quoted) {
            error = "unterminated quote";
            return false;
        }
        words.push_back(std::move(w));
    }
    return true;
}

// Reads a whole word as a number. Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. For a
// word that isn't empty, `out` is written even when the result is false, so callers must test the
// result first.
bool Number(const std::string& s, long long& out) {
    if (s.empty())
        return false;
    char* e = nullptr;
    out = std::strtoll(s.c_str(), &e, 0);
    // Trailing characters, as in 12ms, stop strtoll early and fail the first test. The range joins
    // the signed and unsigned 32-bit ranges, so both -1 and 0xFFFFFFFF pass; a value too big for
    // strtoll saturates and falls outside it.
    return *e == '\0' && out >= -2147483648LL && out <= 4294967295LL;
}

// Splits at the first '=', so a=b=c gives key a and value b=c. An empty value is allowed, an empty
// key is not.
bool KeyValue(const std::string& w, std::string& k, std::string& v) {
    auto eq = w.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    k = w.substr(0, eq);
    v = w.substr(eq + 1);
    return true;
}

// The bounds are inclusive and count the words after the verb.
struct VerbShape {
    const char* verb;
    int minArgs;
    int maxArgs;
};

// runAction reads args[0], and for hostcontrol args[1], without a check, so the minimums here
// protect it. A new verb needs an entry here and a branch in runAction.
const VerbShape kVerbs[] = {
    {"checklife", 0, 1},      {"runmode", 1, 2},     {"heartbeats", 1, 2}, {"suspend", 0, 0},
    {"custom", 1, 2},         {"hostcontrol", 3, 3}, {"novostic", 0, 0},   {"registered", 1, 3},
    {"drop", 0, 0},           {"unpackable", 0, 0},  {"mistyped", 2, 2},   {"highids", 0, 1},
    {"longlist", 2, 2},       {"flood", 1, 1},       {"raw", 1, 64},       {"stop-listener", 0, 0},
    {"start-listener", 0, 0}, {"stall", 0, 0},       {"resume", 0, 0},
};

// `from` is the index of the verb among the line's words, and all words after it become arguments.
// Only the verb and the number of arguments are checked; what the arguments say is first looked at
// in runAction.
bool ParseAction(const std::vector<std::string>& w, std::size_t from, Action& a, std::string& error) {
    if (from >= w.size()) {
        error = "an action is missing";
        return false;
    }
    a.verb = w[from];
    a.args.assign(w.begin() + static_cast<long>(from) + 1, w.end());
    for (const VerbShape& v : kVerbs)
        if (a.verb == v.verb) {
            if (static_cast<int>(a.args.size()) < v.minArgs || static_cast<int>(a.args.size()) > v.maxArgs) {
                error = "wrong number of words after " + a.verb;
                return false;
            }
            return true;
        }
    error = "unknown action " + a.verb;
    return false;
}

// Walks the KEY=VALUE words after the verb; `set` takes one (with the value
// read as a number in `n` when it is one) or returns false to refuse it.
template <class Set>
bool Settings(const std::vector<std::string>& w, const char* what, std::string& error, Set set) {
    // Word 0 is the command itself, so a command without settings succeeds and changes nothing.
    // Settings accepted before a refused one stay applied.
    for (std::size_t k = 1; k < w.size(); ++k) {
        std::string key, v;
        if (!KeyValue(w[k], key, v)) {
            error = "expected KEY=VALUE, found " + w[k];
            return false;
        }
        long long n = 0;
        bool number = Number(v, n);
        std::string why;
        if (!set(key, v, number, n, why)) {
            // When `set` gives no reason, the text names the word, such as "bad register setting
            // delay=-1".
            error = why.empty() ? std::string("bad ") + what + " setting " + w[k] : why;
            return false;
        }
    }
    return true;
}

// Works on top of what `r` already holds, so a second register line changes just the settings it
// names.
bool ParseRegistration(const std::vector<std::string>& w, RegistrationAnswer& r, std::string& error) {
    return Settings(w, "register", error,
                    [&](const std::string& key, const std::string& v, bool number, long long n, std::string& err) {
                        // The ident tests must keep their order: the words right and wrong, then a
                        // number, then the catch-all that supplies its own error text. "wrong"
                        // flips one bit, so it is sure to differ from kIdentification. version=-
                        // removes the version, while version= sets an empty one.
                        if (key == "answer" && (v == "yes" || v == "no"))
                            r.answer = v == "yes";
                        else if (key == "early" && (v == "yes" || v == "no"))
                            r.earlyEvent = v == "yes";
                        else if (key == "ident" && v == "right")
                            r.identification = kIdentification;
                        else if (key == "ident" && v == "wrong")
                            r.identification = kIdentification ^ 0x00010000u;
                        else if (key == "ident" && number)
                            r.identification = static_cast<uint32_t>(n);
                        else if (key == "ident")
                            err = "bad ident " + v;
                        else if (key == "appid" && number)
                            r.appId = static_cast<int32_t>(n);
                        else if (key == "version")
                            r.version = v == "-" ? std::nullopt : std::optional<std::string>(v);
                        else if (key == "delay" && number && n >= 0)
                            r.delayMs = static_cast<int>(n);
                        else
                            return false;
                        // A bad ident falls through the chain to this point, so the filled `err`
                        // is what turns it into a refusal.
                        return err.empty();
                    });
}

// The text setting takes any value, also an empty one; the others need a number. No reason is
// given on refusal, so Settings writes the general message.
bool ParseOsCommand(const std::vector<std::string>& w, OsCommandAnswer& o, std::string& error) {
    return Settings(w, "oscommand", error,
                    [&](const std::string& key, const std::string& v, bool number, long long n, std::string&) {
                        if (key == "text")
                            o.text = v;
                        else if (key == "code" && number)
                            o.code = static_cast<int32_t>(n);
                        else if (key == "pid" && number)
                            o.pid = static_cast<int32_t>(n);
                        else if (key == "oserr" && number)
                            o.osError = static_cast<int32_t>(n);
                        else
                            return false;
                        return true;
                    });
}

// The default stands in for a missing word only; a word that doesn't start with a number reads as
// 0. The base follows the prefix, as in Number.
int32_t IntArg(const Action& a, std::size_t k, int32_t def) {
    return k < a.args.size() ? static_cast<int32_t>(std::strtoll(a.args[k].c_str(), nullptr, 0)) : def;
}

} // namespace

// Stops at the first bad line. `out` then still holds what the lines before it set, so callers
// should drop it when the result is false.
bool parseScenario(const std::string& text, Scenario& out, std::string& error) {
    out = Scenario();
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Returns false so that a refusal fits in one return statement. Blank and comment lines count
    // too, so the number matches what an editor shows.
    auto bad = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        std::vector<std::string> w;
        std::string err;
        if (!SplitWords(line, w, err))
            return bad(err);
        if (w.empty())
            continue;
        long long n = 0;
        const std::string& cmd = w[0];
        // Without a port word the field becomes 0, which also replaces a port from an earlier
        // line.
        if (cmd == "listen" || cmd == "heartbeat-port") {
            if (w.size() > 2 || (w.size() == 2 && (!Number(w[1], n) || n < 0 || n > 65535)))
                return bad("expected a port");
            (cmd == "listen" ? out.tcpPort : out.udpPort) = w.size() == 2 ? static_cast<int>(n) : 0;
        } else if (cmd == "register") {
            if (!ParseRegistration(w, out.registration, err))
                return bad(err);
            // The have flags tell a command that was given from one left out; applyScenario calls
            // a setter on the agent only when its flag is set.
            out.haveRegistration = true;
        } else if (cmd == "oscommand") {
            if (!ParseOsCommand(w, out.osCommand, err))
                return bad(err);
            out.haveOsCommand = true;
        } else if (cmd == "processinfo") {
            // Set for "none" as well, so that applyScenario passes the absent value on. "none"
            // leaves no list at all, while processinfo with no further words gives an empty list.
            out.haveProcessInfo = true;
            if (w.size() == 2 && w[1] == "none") {
                out.processInfo.reset();
                continue;
            }
            std::vector<Kv> kv;
            for (std::size_t k = 1; k < w.size(); ++k) {
                std::string key, v;
                if (!KeyValue(w[k], key, v))
                    return bad("expected KEY=VALUE, found " + w[k]);
                // A value that reads as a number becomes an integer pair, anything else a text
                // pair. Quoting the value makes no difference, since SplitWords has already
                // dropped the quotes.
                kv.push_back(Number(v, n) ? Kv::integer(key, static_cast<int32_t>(n)) : Kv::str(key, v));
            }
            out.processInfo = std::move(kv);
        } else if (cmd == "vostic") {
            out.haveVostic = true;
            // The socket word has to be a number but is stored as it was written, so 0x10 stays
            // 0x10.
            if (w.size() == 2 && w[1] == "none")
                out.vostic.reset();
            else if (w.size() == 4 && Number(w[3], n))
                out.vostic = std::vector<std::string>{w[1], w[2], w[3]};
            else
                return bad("expected none, or APP HOST SOCKET");
        } else if (cmd == "at" || cmd == "after-register") {
            // Three words are the least: the command, the time and the verb, which is why
            // ParseAction starts at index 2.
            if (w.size() < 3 || !Number(w[1], n) || n < 0)
                return bad("expected MS ACTION");
            Scenario::Timed t;
            t.ms = static_cast<int>(n);
            t.afterRegistration = cmd == "after-register";
            if (!ParseAction(w, 2, t.action, err))
                return bad(err);
            out.timed.push_back(std::move(t));
        } else if (cmd == "end") {
            if (w.size() != 2 || !Number(w[1], n) || n < 0)
                return bad("expected MS");
            // applyScenario doesn't use this value; ending the run is left to the caller.
            out.endMs = n;
        } else {
            return bad("unknown command " + cmd);
        }
    }
    return true;
}

// Passes the agent's own result on, and returns false for a verb it doesn't know. An Action built
// without ParseAction must still meet the counts in kVerbs, because some arguments are read
// unchecked.
bool runAction(Agent& agent, ConnId c, const Action& a) {
    const std::string& v = a.verb;
    if (v == "checklife")
        return agent.checkLife(c, IntArg(a, 0, 1));
    if (v == "runmode")
        return agent.runMode(c, IntArg(a, 0, 0), IntArg(a, 1, 1));
    if (v == "heartbeats")
        return agent.initHeartbeats(c, IntArg(a, 0, 0), IntArg(a, 1, -1));
    if (v == "suspend")
        return agent.suspend(c);
    if (v == "custom")
        return agent.custom(c, a.args[0], IntArg(a, 1, 1));
    if (v == "hostcontrol")
        return agent.hostUnderControl(c, a.args[0], a.args[1], IntArg(a, 2, 0));
    if (v == "novostic")
        return agent.noControllingVostic(c);
    if (v == "registered") {
        // Takes the same words right and wrong as the register command; any other word is
        // converted as a number.
        uint32_t ident = a.args[0] == "right" ? kIdentification
                         : a.args[0] == "wrong" ? kIdentification ^ 0x00010000u
                                                : static_cast<uint32_t>(std::strtoul(a.args[0].c_str(), nullptr, 0));
        // Stays absent, which differs from empty, unless a third argument is given.
        std::optional<std::string> version;
        if (a.args.size() > 2)
            version = a.args[2];
        return agent.registered(c, ident, IntArg(a, 1, 0), version);
    }
    if (v == "drop")
        return agent.drop(c);
    if (v == "unpackable")
        return agent.unpackable(c);
    if (v == "stall" || v == "resume")
        return agent.stall(c, v == "stall");
    if (v == "mistyped")
        return agent.mistyped(c, static_cast<uint32_t>(IntArg(a, 0, 0)), static_cast<uint32_t>(IntArg(a, 1, 0)));
    if (v == "highids")
        return agent.highIds(c, IntArg(a, 0, 1));
    if (v == "longlist")
        return agent.longList(c, static_cast<uint32_t>(IntArg(a, 0, 0)), static_cast<uint32_t>(IntArg(a, 1, 0)));
    if (v == "flood")
        return agent.flood(c, IntArg(a, 0, 1));
    if (v == "raw") {
        // The words are joined before decoding, so the bytes may be written with blanks between
        // them, as in raw 00 0A. If the hex is bad, nothing is sent.
        std::string joined, bytes;
        for (const std::string& w : a.args)
            joined += w;
        return fromHex(joined, bytes) && agent.sendRaw(c, bytes);
    }
    // The listener verbs have no use for the connection, so applyScenario can pass 0 for it.
    if (v == "stop-listener") {
        agent.stopListener();
        return true;
    }
    if (v == "start-listener") {
        agent.startListener();
        return true;
    }
    return false;
}

// Sets the agent's answers before it schedules actions. The ports and endMs are not applied here.
void applyScenario(const Scenario& s, Agent& agent) {
    if (s.haveRegistration)
        agent.setRegistration(s.registration);
    if (s.haveOsCommand)
        agent.setOsCommandAnswer(s.osCommand);
    if (s.haveProcessInfo)
        agent.setProcessInfo(s.processInfo);
    if (s.haveVostic)
        agent.setControllingVostic(s.vostic);
    // Gathered first, so that one callback can carry all of them.
    std::vector<Scenario::Timed> onReg;
    for (const Scenario::Timed& t : s.timed) {
        if (t.afterRegistration) {
            onReg.push_back(t);
            continue;
        }
        // The lambda runs after this loop has moved on, so it holds its own copy instead of a
        // reference into `s`.
        Action a = t.action;
        agent.after(t.ms, [a](Agent& ag) {
            // Run once, outside the loop below, which would repeat them for each open connection
            // and skip them when none is open.
            if (a.verb == "stop-listener" || a.verb == "start-listener") {
                runAction(ag, 0, a);
                return;
            }
            // Connections are looked up when the time comes, so the action reaches those open
            // then, not those open when the scenario was applied.
            for (const ConnInfo& c : ag.connections())
                if (c.open)
                    runAction(ag, c.id, a);
        });
    }
    if (!onReg.empty())
        agent.onRegistration([onReg](Agent& ag, ConnId c) {
            // Each call of the callback schedules the whole list again, tied to the connection it
            // was called for.
            for (const Scenario::Timed& t : onReg) {
                Action a = t.action;
                ag.after(t.ms, [a, c](Agent& inner) { runAction(inner, c, a); });
            }
        });
}

} // namespace tsim
