// Scenario reader and the code that applies a scenario to a simulator.
#include "zsim/scenario.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zsim {

namespace {

// Reads a line-based scenario in two stages. Parsing splits each line into words, checks it
// against its command and stores it, stopping at the first error with its line number. Applying
// walks the stored lines and calls the simulator, and it indexes words and converts numbers
// without testing them again, so a new command or key needs its check in the first stage.
// Listeners are numbered by their listen lines, from 0, and must be declared before they are used.
// Logins, rules, routes and call info are gathered over the whole file and handed over at the end.
constexpr std::size_t kMaxLine = 70000;
// 24 hours are 86400000 ms, which fits a 32-bit int; times are converted to int later without a
// further test.
constexpr long kMaxMs = 24L * 3600 * 1000;

// The carriage return counts as a blank, so files with CRLF line ends read the same. The newline
// itself is already cut off by parseScenario.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Returns -1 for anything else; test for it before combining two digits into a byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the words so far are a command whose remaining text is XML: a
// rule reply or then (after its delay= and times= words), or a push.
bool takesXml(const std::vector<std::string>& w) {
    // More than three words are allowed here, so that in "rule X reply delay=50 <A/>" the keys can
    // stand before the XML.
    if (w.size() >= 3 && w[0] == "rule" && (w[2] == "reply" || w[2] == "then"))
        return true;
    // A push takes nothing between the action and its XML, so exactly three words must have been
    // read.
    return w.size() == 3 && (w[0] == "at" || w[0] == "after-login") && w[2] == "push";
}

// Splits a line into words; "..." groups blanks and, inside, knows the
// escapes backslash-quote, backslash-backslash and backslash-x-HH; '#' at the
// start of a word begins a comment. Once the words name a command
// that ends in XML and the next character is '<', the rest of the line is
// taken raw into rest.
bool splitWords(std::string_view line, std::vector<std::string>& words, std::string& rest, std::string& err) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        // The '#' is tested only where a word would begin, so a#b stays one word.
        if (i >= line.size() || line[i] == '#')
            break;
        // From here on quotes, backslashes and '#' belong to the XML and are not interpreted. Only
        // trailing blanks, including a carriage return, are cut.
        if (line[i] == '<' && takesXml(words)) {
            std::size_t e = line.size();
            while (e > i && isBlank(line[e - 1]))
                --e;
            rest = std::string(line.substr(i, e - i));
            return true;
        }
        // A word runs to the next blank outside quotes; quotes may stand
        // anywhere in it (name="a b").
        std::string w;
        bool quoted = false;
        // A pair of quotes with nothing between them still ends in a push_back below, so an empty
        // word is possible and checks on w[0] of a word must allow for it.
        while (i < line.size() && (quoted || !isBlank(line[i]))) {
            char c = line[i++];
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            // Outside quotes a backslash is an ordinary character, and so is one that ends the
            // line inside quotes; the latter then fails as an unterminated quote.
            if (!quoted || c != '\\' || i >= line.size()) {
                w.push_back(c);
                continue;
            }
            char e = line[i++];
            // Any escaped character but x stands for itself, which covers the quote and the
            // backslash. Backslash-n gives the letter n, not a line break.
            if (e != 'x') {
                w.push_back(e);
                continue;
            }
            // Both digits are required: \x41 gives 4 * 16 + 1 = 65, the letter A. A digit past the
            // end of the line counts as missing.
            int h = i < line.size() ? hexDigit(line[i]) : -1;
            int l = i + 1 < line.size() ? hexDigit(line[i + 1]) : -1;
            if (h < 0 || l < 0) {
                err = "bad \\x escape";
                return false;
            }
            w.push_back(static_cast<char>(h * 16 + l));
            i += 2;
        }
        if (quoted) {
            err = "unterminated quote";
            return false;
        }
        words.push_back(std::move(w));
    }
    return true;
}

// The length limit bounds what strtol is given, and the whole string must be used up. The range lo
// to hi is inclusive, and out is written only on success.
bool number(const std::string& s, long lo, long hi, long& out) {
    if (s.empty() || s.size() > 12)
        return false;
    char* e = nullptr;
    long v = std::strtol(s.c_str(), &e, 10);
    if (*e != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Checks lines in file order against the scenario being built. It also updates that scenario's
// listener count and end time, so the outcome for one line can depend on the lines before it.
struct Checker {
    Scenario& s;
    std::string& err;
    int line = 0;

    // Always returns false, so a check can set the message and refuse the line in a single return.
    bool fail(const std::string& why) {
        err = "line " + std::to_string(line) + ": " + why;
        return false;
    }
    bool listener(const std::string& w, bool allowStar) {
        if (allowStar && w == "*")
            return true;
        long v;
        if (!number(w, 0, 1000, v) || v >= s.listeners)
            return fail("no listener " + w + " (listen lines so far: " + std::to_string(s.listeners) + ")");
        return true;
    }
    bool ms(const std::string& w) {
        long v;
        if (!number(w, 0, kMaxMs, v))
            return fail("bad time in ms: " + w);
        return true;
    }
    // The name must not be empty, but the value may be: "a=" passes and "=a" does not.
    bool keyValue(const std::string& w) {
        if (w.find('=') == std::string::npos || w[0] == '=')
            return fail("expected name=value, got " + w);
        return true;
    }
    // The action of an "at" or "after-login" line, from word i on.
    bool action(const ScenarioLine& l, std::size_t i) {
        // i is the index of the action word, and n below counts that word too, so an action
        // without arguments has n equal to 1.
        if (i >= l.words.size())
            return fail("missing action");
        const std::string& a = l.words[i];
        std::size_t n = l.words.size() - i;
        // The XML was put in rest by splitWords, so an empty rest means that no '<' followed the
        // word push.
        if (a == "push")
            return l.rest.empty() ? fail("push needs XML starting with '<'") : true;
        if (a == "raw") {
            if (n < 2)
                return fail("raw needs hex bytes");
            // The bytes may be spread over several words, but each word must hold whole bytes: "0a
            // 0b0c" passes, "0a0 b" does not. hexBytes depends on this.
            for (std::size_t k = i + 1; k < l.words.size(); ++k) {
                const std::string& h = l.words[k];
                if (h.size() % 2)
                    return fail("odd number of hex digits in " + h);
                for (char c : h)
                    if (hexDigit(c) < 0)
                        return fail("not hex: " + h);
            }
            return true;
        }
        if (a == "keepalive-request" || a == "drop" || a == "reset" || a == "halfclose")
            return n == 1 ? true : fail(a + " takes no arguments");
        if (a == "keepalive-flood") {
            long writes = 0, per = 0;
            // The product is limited as well as each count: 1000 writes of 10000 requests make
            // exactly 10000000 and pass, 1000 of 10001 do not.
            if (n != 3 || !number(l.words[i + 1], 1, 100000, writes) ||
                !number(l.words[i + 2], 1, 100000, per) || writes * per > 10000000)
                return fail("keepalive-flood needs a count of writes and of requests per write");
            return true;
        }
        // These act on one listener, so "*" is refused.
        if (a == "stop-listener" || a == "start-listener" || a == "restart")
            return n == 2 ? listener(l.words[i + 1], false) : fail(a + " needs a listener");
        if (a == "reading") {
            if (n != 3 || (l.words[i + 2] != "on" && l.words[i + 2] != "off"))
                return fail("reading needs a listener and on or off");
            return listener(l.words[i + 1], false);
        }
        return fail("unknown action " + a);
    }

    // Expects at least one word, which parseScenario ensures by skipping empty lines. Returns
    // false with the error set if the line is refused.
    bool check(ScenarioLine& l) {
        const auto& w = l.words;
        const std::string& v = w[0];
        std::size_t n = w.size();
        if (v == "listen") {
            long p;
            if (n > 2 || (n == 2 && !number(w[1], 0, 65535, p)))
                return fail("listen takes one port number, 0 to 65535");
            // Raises the count only after the line has passed, which makes the new number valid
            // from the next line on.
            s.listeners++;
            return true;
        }
        if (v == "login") {
            // When listener has refused the word it has already set the error, so plain false is
            // returned to keep that message.
            if (n < 2 || !listener(w[1], true))
                return n < 2 ? fail("login needs a listener or *") : false;
            for (std::size_t i = 2; i < n; ++i) {
                if (!keyValue(w[i]))
                    return false;
                std::string k = w[i].substr(0, w[i].find('='));
                std::string val = w[i].substr(w[i].find('=') + 1);
                if (k == "delay" || k == "copies") {
                    long x;
                    // The upper limit depends on the key: a delay may be as long as kMaxMs, while
                    // copies stops at 100.
                    if (!number(val, 0, k == "delay" ? kMaxMs : 100, x))
                        return fail("bad " + k + ": " + val);
                } else if (k != "zerrinver" && k != "result" && k != "status" && k != "dtd") {
                    return fail("unknown login key " + k);
                }
            }
            return true;
        }
        if (v == "option") {
            if (n != 4)
                return fail("option needs a listener or *, a name and a value");
            if (!listener(w[1], true))
                return false;
            // A value such as @0,2 names listeners and is replaced by a list built from them when
            // the scenario is applied. A lone "@" is taken as an ordinary value.
            if (w[3].size() > 1 && w[3][0] == '@') {
                std::string list = w[3].substr(1);
                std::size_t b = 0;
                // The loop runs once more when b equals the size, so that "@0," yields an empty
                // last piece, which listener refuses.
                while (b <= list.size()) {
                    std::size_t e = list.find(',', b);
                    if (e == std::string::npos)
                        e = list.size();
                    if (!listener(list.substr(b, e - b), false))
                        return false;
                    b = e + 1;
                }
            }
            return true;
        }
        if (v == "rule") {
            if (n < 3)
                return fail("rule needs a request type and an action");
            const std::string& a = w[2];
            if (a != "reply" && a != "then" && a != "fail" && a != "never" && a != "close")
                return fail("unknown rule action " + a);
            for (std::size_t i = 3; i < n; ++i) {
                // A word without '=' is allowed only straight after fail, as its error code.
                // ruleKeys relies on this and takes any such word for the code.
                if (w[i].find('=') == std::string::npos) {
                    if (a == "fail" && i == 3)
                        continue; // the error code
                    return fail("expected name=value, got " + w[i]);
                }
                std::string k = w[i].substr(0, w[i].find('='));
                std::string val = w[i].substr(w[i].find('=') + 1);
                long x;
                if ((k == "delay" && !number(val, 0, kMaxMs, x)) ||
                    (k == "times" && !number(val, 1, 1L << 30, x)))
                    return fail("bad " + k + ": " + val);
                if (k == "on" && !listener(val, false))
                    return false;
                // The key failedreq belongs to fail alone, and a then line accepts no key but
                // delay.
                if ((k != "delay" && k != "times" && k != "on" && !(a == "fail" && k == "failedreq")) ||
                    (a == "then" && k != "delay"))
                    return fail("unknown rule key " + k);
            }
            if ((a == "reply" || a == "then") && l.rest.empty())
                return fail(a + " needs an XML template starting with '<'");
            return true;
        }
        // The event names after the request type are optional; a line without any passes an empty
        // list to the simulator.
        if (v == "events") {
            if (n < 2)
                return fail("events needs a request type");
            return true;
        }
        if (v == "stat" || v == "callinfo")
            return n == 3 ? true : fail(v + " needs a name and a value");
        if (v == "accessnum")
            return n == 2 ? true : fail("accessnum needs a number");
        if (v == "silent") {
            if (n != 3 || (w[2] != "on" && w[2] != "off"))
                return fail("silent needs a listener and on or off");
            return listener(w[1], false);
        }
        if (v == "keepalive")
            return n == 2 && (w[1] == "on" || w[1] == "off") ? true : fail("keepalive takes on or off");
        if (v == "record-limit") {
            long x;
            return n == 2 && number(w[1], 0, 1L << 30, x) ? true : fail("record-limit needs a count");
        }
        // Stored at once, not when the scenario is applied, since the caller reads endMs itself.
        // If there are several end lines, the last one counts.
        if (v == "end") {
            long x;
            if (n != 2 || !number(w[1], 0, kMaxMs, x))
                return fail("end needs a time in ms");
            s.endMs = static_cast<int>(x);
            return true;
        }
        if (v == "route") {
            if (n < 3)
                return fail("route needs a route DN or * and a step");
            const std::string& st = w[2];
            if (st == "treat" || st == "respond") {
                if (n < 4)
                    return fail(st + " needs a type");
                // Word 3 is the type, so the name=value pairs begin at word 4.
                for (std::size_t i = 4; i < n; ++i)
                    if (!keyValue(w[i]))
                        return false;
                return true;
            }
            if (st == "expect-treat-status")
                return n <= 4 ? true : fail("expect-treat-status takes at most a status");
            if (st == "cancel" || st == "expect-connected")
                return n == 3 ? true : fail(st + " takes no arguments");
            if (st == "pause")
                return n == 4 ? ms(w[3]) : fail("pause needs a time in ms");
            return fail("unknown route step " + st);
        }
        if (v == "at" || v == "after-login") {
            if (n < 3)
                return fail(v + " needs a time in ms and an action");
            // The time is checked first, and the action is looked at only if it is good, so the
            // error names the leftmost mistake.
            return ms(w[1]) && action(l, 2);
        }
        return fail("unknown command " + v);
    }
};

} // namespace

// Discards what out held before. On failure error holds the line number and the reason, and out
// may contain the lines accepted so far, so it should not be applied.
bool parseScenario(std::string_view text, Scenario& out, std::string& error) {
    out = Scenario();
    Checker ck{out, error};
    std::size_t pos = 0;
    int lineNo = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Counts blank and comment lines as well, so the number in an error matches the one an
        // editor shows.
        ++lineNo;
        ck.line = lineNo;
        if (line.size() > kMaxLine)
            return ck.fail("line longer than " + std::to_string(kMaxLine) + " bytes");
        ScenarioLine sl;
        sl.line = lineNo;
        std::string err;
        if (!splitWords(line, sl.words, sl.rest, err))
            return ck.fail(err);
        // Nothing is stored for a blank or comment line, so every stored line has a word 0.
        if (sl.words.empty()) {
            if (nl == text.size())
                break;
            continue;
        }
        // Checked before it is stored, because the applying code depends on the word counts and
        // number formats tested here.
        if (!ck.check(sl))
            return false;
        out.lines.push_back(std::move(sl));
        if (nl == text.size())
            break;
    }
    return true;
}

namespace {

// XML that brings its own declaration is passed on as it is; anything else gets the envelope
// around it.
std::string wrap(const std::string& xml) {
    return xml.rfind("<?xml", 0) == 0 ? xml : envelope(xml, nullptr);
}

// Reads two digits per byte, so "0a0b 0c" gives the bytes 10, 11 and 12. The words must have
// passed the raw check, as a bad digit would go into the sum as -1.
std::string hexBytes(const std::vector<std::string>& w, std::size_t from) {
    std::string out;
    for (std::size_t k = from; k < w.size(); ++k)
        for (std::size_t i = 0; i + 1 < w[k].size(); i += 2)
            out.push_back(static_cast<char>(hexDigit(w[k][i]) * 16 + hexDigit(w[k][i + 1])));
    return out;
}

// Holds what is gathered while the lines are walked. The vector ls translates a scenario's
// listener number into the simulator's id; the two can differ when other listeners were added to
// the simulator first.
struct Applier {
    Simulator& sim;
    std::vector<ListenerId> ls;
    LoginAnswer global;
    std::map<int, std::vector<LoginAnswer>> perListener;
    std::map<std::string, std::vector<Rule>> rules;
    std::map<std::string, RouteScript> routes;
    std::vector<std::string> ruleOrder;
    Pairs callInfo;

    // Finds the login answer that an option line adds to: the shared one for "*", otherwise the
    // newest of that listener. A listener without one gets a copy of the shared answer as it
    // stands now, so later "login *" lines no longer reach it.
    LoginAnswer& lastLogin(const std::string& target) {
        if (target == "*")
            return global;
        auto& seq = perListener[std::atoi(target.c_str())];
        if (seq.empty())
            seq.push_back(global);
        return seq.back();
    }

    // Changes only the keys named on the line; the other fields keep what the answer already had.
    static void setLogin(LoginAnswer& a, const std::vector<std::string>& w) {
        for (std::size_t i = 2; i < w.size(); ++i) {
            std::string k = w[i].substr(0, w[i].find('='));
            std::string v = w[i].substr(w[i].find('=') + 1);
            // A lone "-" unsets the value, while "result=" sets it to an empty string. The message
            // builders leave an unset attribute out and write an empty one.
            msg::Opt o = v == "-" ? msg::Opt() : msg::Opt(v);
            if (k == "zerrinver")
                a.zerrinVer = o;
            else if (k == "result")
                a.result = o;
            else if (k == "status")
                a.status = o;
            else if (k == "delay")
                a.delayMs = std::atoi(v.c_str());
            else if (k == "copies")
                a.copies = std::atoi(v.c_str());
            else if (k == "dtd") {
                // The line replaces the accepted list and does not add to it. Empty pieces are
                // dropped, so "a,,b" gives two entries and "dtd=" gives none.
                a.acceptedDtd.clear();
                std::size_t b = 0;
                while (b < v.size()) {
                    std::size_t e = v.find(',', b);
                    if (e == std::string::npos)
                        e = v.size();
                    if (e > b)
                        a.acceptedDtd.push_back(v.substr(b, e - b));
                    b = e + 1;
                }
            }
        }
    }

    ListenerId mapped(const std::string& w) const {
        // at throws if the number has no listener, so a broken mapping shows up as an exception
        // and not as a wrong id.
        return ls.at(static_cast<std::size_t>(std::atoi(w.c_str())));
    }

    void ruleKeys(Rule& r, const std::vector<std::string>& w, std::size_t from) const {
        for (std::size_t i = from; i < w.size(); ++i) {
            std::size_t eq = w[i].find('=');
            if (eq == std::string::npos) {
                r.errCode = w[i];
                continue;
            }
            // Splits at the first '=', so the value may contain further ones.
            std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
            if (k == "delay")
                r.delayMs = std::atoi(v.c_str());
            else if (k == "times")
                r.times = std::atoi(v.c_str());
            else if (k == "failedreq")
                r.failedReq = v;
            else if (k == "on")
                r.on = mapped(v);
        }
    }

    static Pairs pairsFrom(const std::vector<std::string>& w, std::size_t from, std::string* dest) {
        Pairs p;
        for (std::size_t i = from; i < w.size(); ++i) {
            std::size_t eq = w[i].find('=');
            std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
            // The dest pair is taken out only if the caller passes a place for it. Treat steps
            // pass null, so there a dest= word stays among the parameters.
            if (dest && k == "dest")
                *dest = v;
            else
                p.emplace_back(k, v);
        }
        return p;
    }

    // Runs one timed action; conn is 0 for "at" lines (every connection).
    static void act(Simulator& s, const ScenarioLine& l, ConnId conn, const std::vector<ListenerId>& ls) {
        // This method is static and gets its own list of ids because it runs from callbacks, when
        // the Applier may be gone.
        auto mapped = [&](const std::string& w) {
            return ls.at(static_cast<std::size_t>(std::atoi(w.c_str())));
        };
        const auto& w = l.words;
        const std::string& a = w[2];
        // The connection ids are gathered first and acted on afterwards. An "at" push leaves out
        // connections that have not logged in, while the other connection actions take every open
        // one. Actions on a listener do not use this list.
        std::vector<ConnId> targets;
        if (conn)
            targets.push_back(conn);
        else
            for (const auto& c : s.connections())
                if (c.open && (a != "push" || c.loggedIn))
                    targets.push_back(c.id);
        // The words and numbers used from here on were checked by Checker::action, so w[3] and
        // w[4] exist wherever they are read.
        if (a == "push")
            for (ConnId c : targets)
                s.pushXml(c, wrap(l.rest));
        else if (a == "raw")
            for (ConnId c : targets)
                s.pushRaw(c, hexBytes(w, 3));
        else if (a == "keepalive-request")
            for (ConnId c : targets)
                s.sendKeepAliveRequest(c);
        else if (a == "keepalive-flood")
            for (ConnId c : targets)
                s.floodKeepAlives(c, std::atoi(w[3].c_str()), std::atoi(w[4].c_str()));
        else if (a == "drop")
            for (ConnId c : targets)
                s.drop(c);
        else if (a == "reset")
            for (ConnId c : targets)
                s.reset(c);
        else if (a == "halfclose")
            for (ConnId c : targets)
                s.halfClose(c);
        else if (a == "stop-listener")
            s.stopListener(mapped(w[3]));
        else if (a == "start-listener")
            s.startListener(mapped(w[3]));
        else if (a == "restart")
            s.restart(mapped(w[3]));
        else if (a == "reading")
            s.setReading(mapped(w[3]), w[4] == "on");
    }

    void run(const Scenario& sc) {
        for (const auto& l : sc.lines) {
            const auto& w = l.words;
            const std::string& v = w[0];
            if (v == "listen") {
                // Appending in file order is what makes the position in ls equal to the scenario's
                // listener number.
                ls.push_back(
                    sim.addListener(static_cast<uint16_t>(w.size() > 1 ? std::atoi(w[1].c_str()) : 0)));
            } else if (v == "login") {
                if (w[1] == "*") {
                    setLogin(global, w);
                } else {
                    auto& seq = perListener[std::atoi(w[1].c_str())];
                    // Each further login line for a listener adds another answer, starting from a
                    // copy of the previous one. After "login 0 result=a delay=50" and "login 0
                    // result=b", the second answer has result b and still the delay of 50.
                    LoginAnswer a = seq.empty() ? global : seq.back();
                    setLogin(a, w);
                    seq.push_back(a);
                }
            } else if (v == "option") {
                std::string val = w[3];
                // The named listeners already exist at this point, since the check accepts only
                // numbers from earlier listen lines.
                if (val.size() > 1 && val[0] == '@') {
                    std::vector<ListenerId> which;
                    std::string list = val.substr(1);
                    std::size_t b = 0;
                    while (b <= list.size()) {
                        std::size_t e = list.find(',', b);
                        if (e == std::string::npos)
                            e = list.size();
                        which.push_back(
                            ls.at(static_cast<std::size_t>(std::atoi(list.substr(b, e - b).c_str()))));
                        b = e + 1;
                    }
                    val = sim.loadSharingList(which);
                }
                // Options follow file order: they go to the answer set up most recently for that
                // target, so an option line belongs after its login line.
                lastLogin(w[1]).options.emplace_back(w[2], val);
            } else if (v == "rule") {
                auto& list = rules[w[1]];
                const std::string& a = w[2];
                // A then line adds one more template to the reply rule just before it for the same
                // request type. With no such rule there, it goes on below and becomes a reply rule
                // of its own.
                if (a == "then" && !list.empty() && list.back().kind == Rule::Kind::Reply) {
                    list.back().templates.push_back(l.rest);
                    continue;
                }
                Rule r;
                if (a == "reply" || a == "then")
                    r = Rule::reply(l.rest);
                else if (a == "fail")
                    r = Rule::fail();
                else if (a == "never")
                    r = Rule::never();
                else
                    r = Rule::close();
                ruleKeys(r, w, 3);
                list.push_back(std::move(r));
            } else if (v == "events") {
                sim.setCallEvents(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
            } else if (v == "stat") {
                sim.setStat(w[1], w[2]);
            } else if (v == "callinfo") {
                callInfo.emplace_back(w[1], w[2]);
            } else if (v == "accessnum") {
                sim.setAccessNumber(w[1]);
            } else if (v == "keepalive") {
                sim.setAnswerKeepAlives(w[1] == "on");
            } else if (v == "silent") {
                sim.setSilent(mapped(w[1]), w[2] == "on");
            } else if (v == "record-limit") {
                sim.setRecordLimit(static_cast<std::size_t>(std::atol(w[1].c_str())));
            } else if (v == "route") {
                // Steps for the same route DN collect in one script in file order, even if lines
                // for other routes stand between them.
                RouteScript& rs = routes[w[1]];
                const std::string& st = w[2];
                if (st == "treat") {
                    rs.treat(w[3], pairsFrom(w, 4, nullptr));
                } else if (st == "respond") {
                    std::string dest;
                    // A respond step treats dest= as the destination, and the remaining pairs
                    // become its nodes.
                    Pairs p = pairsFrom(w, 4, &dest);
                    rs.respond(w[3], dest, p);
                } else if (st == "expect-treat-status") {
                    // Without a status word an empty string is passed.
                    rs.expectTreatStatus(w.size() > 3 ? w[3] : "");
                } else if (st == "cancel") {
                    rs.cancel();
                } else if (st == "expect-connected") {
                    rs.expectConnected();
                } else if (st == "pause") {
                    rs.pause(std::atoi(w[3].c_str()));
                }
            } else if (v == "at") {
                // The line is copied, because the callback can run after the scenario and this
                // object are gone. The ids are captured by value for the same reason, and those
                // known so far are enough, as a line can name only listeners declared before it.
                auto line = std::make_shared<ScenarioLine>(l);
                sim.after(std::atoi(w[1].c_str()), [line, ls = ls](Simulator& s) { act(s, *line, 0, ls); });
            } else if (v == "after-login") {
                auto line = std::make_shared<ScenarioLine>(l);
                int ms = std::atoi(w[1].c_str());
                // The delay starts anew at each login, and the action then applies to that
                // connection only, unless it is one that names a listener.
                sim.onLogin([line, ms, ls = ls](Simulator& s, ConnId c) {
                    s.after(ms, [line, c, ls](Simulator& s2) { act(s2, *line, c, ls); });
                });
            }
        }
        // Set after the walk, so the last "login *" values hold for the simulator as a whole,
        // wherever in the file they stand.
        sim.setLogin(global);
        for (auto& [l, seq] : perListener)
            sim.setLoginSequence(ls.at(static_cast<std::size_t>(l)), seq);
        // Rules of one request type are added in file order; the types themselves come in the
        // map's sorted order.
        for (auto& [type, list] : rules)
            for (auto& r : list)
                sim.addRule(type, r);
        for (auto& [dn, rs] : routes) {
            // The "*" script is set through the overload without a DN, so it is not registered
            // under the literal name "*".
            if (dn == "*")
                sim.setRouteScript(rs);
            else
                sim.setRouteScript(dn, rs);
        }
        if (!callInfo.empty())
            sim.setCallInfoItems(callInfo);
    }
};

} // namespace

void applyScenario(const Scenario& s, Simulator& sim) {
    // The braces fill the members by position, so adding or moving a field of Applier means
    // changing this list too.
    Applier a{sim, {}, {}, {}, {}, {}, {}, {}};
    a.run(s);
}

} // namespace zsim
