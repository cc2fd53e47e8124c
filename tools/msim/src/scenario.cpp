// Scenario files of kestova-msim.
#include "msim/scenario.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace msim {

namespace {

// The whole of s must be one decimal number within lo..hi, both ends included: "12x" fails because
// r.ptr stops at the x, and a leading blank or "+" fails too. out can be written even when the
// range test then fails, so callers go by the return value.
bool toInt(const std::string& s, int64_t lo, int64_t hi, int64_t& out) {
    if (s.empty())
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= lo && out <= hi;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Words separated by blanks; "..." groups (with \" \\ \xHH inside); a word
// starting with # ends the line.
bool splitWords(std::string_view line, std::vector<std::string>& words, std::string& why) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        // Trailing blanks and a comment both end the line here, before a word is begun. A # inside
        // a word, as in a#b, is kept.
        if (i >= line.size() || line[i] == '#')
            return true;
        std::string w;
        bool quoted = false;
        // Quotes switch grouping on and off without ending the word, so a"b c"d gives the one word
        // "ab cd", and "" gives an empty word rather than none.
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r'))
                break;
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            // Outside quotes a backslash is an ordinary character. One that ends the line is
            // pushed as it is, and the open quote is then reported below.
            if (quoted && c == '\\' && i + 1 < line.size()) {
                char n = line[++i];
                if (n == 'x') {
                    // i stands on the x, so both digits must lie at i + 1 and i + 2 within the
                    // line. For \x41, h is 4 and l is 1, and the byte pushed is 4 * 16 + 1 = 65,
                    // an 'A'.
                    int h = i + 2 < line.size() ? hexDigit(line[i + 1]) : -1;
                    int l = h >= 0 ? hexDigit(line[i + 2]) : -1;
                    if (l < 0) {
                        why = "bad \\x escape";
                        return false;
                    }
                    w.push_back(char(h * 16 + l));
                    // Moves onto the second digit; the loop's own ++i then steps past it.
                    i += 2;
                } else {
                    w.push_back(n);
                }
                continue;
            }
            w.push_back(c);
        }
        if (quoted) {
            why = "unterminated quote";
            return false;
        }
        words.push_back(std::move(w));
    }
    return true;
}

// The message of a push or publish line: TYPE then KEY=VALUE options.
bool buildMessage(const std::vector<std::string>& w, std::size_t from, Message& m, std::string& why) {
    // A 64-bit value holds both the unsigned 32-bit fields and the signed ones, so the range is
    // tested before the value is narrowed.
    int64_t v = 0;
    if (from >= w.size() || !toInt(w[from], 0, 0xFFFFFFFF, v)) {
        why = "message type expected";
        return false;
    }
    m.type = uint32_t(v);
    for (std::size_t k = from + 1; k < w.size(); ++k) {
        std::size_t eq = w[k].find('=');
        // The split is at the first '=', so s=a=b sets the string key to "a=b". Without an '=' the
        // whole word becomes the key and ok stays false.
        std::string key = w[k].substr(0, eq), value = eq == std::string::npos ? "" : w[k].substr(eq + 1);
        bool ok = eq != std::string::npos;
        if (!ok) {
        } else if (key == "prio") {
            ok = toInt(value, 0, 3, v);
            m.priority = int32_t(v);
        } else if (key == "key") {
            // The bits choose which keys keyMatches compares: 1 for i, 2 for ul, 4 for s. The i,
            // ul and s options do not set them, so a line has to give key= as well: key=5 i=3 s=x
            // is compared by i and s.
            ok = toInt(value, 0, 7, v);
            m.keyFlags = int32_t(v);
        } else if (key == "i") {
            ok = toInt(value, INT32_MIN, INT32_MAX, v);
            m.iKey = int32_t(v);
        } else if (key == "ul") {
            ok = toInt(value, 0, 0xFFFFFFFF, v);
            m.ulKey = uint32_t(v);
        } else if (key == "s") {
            m.szKey = value;
        } else if (key == "data") {
            m.data = value;
        } else if (key == "list") {
            // One binary pair of about that many bytes: above 65,535 it goes as 'B'.
            ok = toInt(value, 0, 1 << 24, v);
            KvPair p;
            p.type = KvPair::Binary;
            p.key = "blob";
            // A refused size must not reach assign: a negative v turned into size_t would ask for
            // an enormous string.
            p.value.assign(ok ? std::size_t(v) : 0, 'x');
            m.dataList = encodeKvList({p});
        } else {
            ok = false;
        }
        if (!ok) {
            why = "bad option '" + w[k] + "'";
            return false;
        }
    }
    return true;
}

// Gives -1 for "*" where star allows it. The bound of 1000 only keeps the number sane; whether
// that listener exists is tested at the end of parseScenario, when all listen lines have been
// counted.
bool listenerWord(const std::string& w, bool star, int64_t& l) {
    if (star && w == "*") {
        l = -1;
        return true;
    }
    return toInt(w, 0, 1000, l);
}

// Checks one command; `timed` for an "at" line.
bool check(const std::vector<std::string>& w, bool timed, std::string& why) {
    // w must hold at least one word. parseScenario skips empty lines and asks for three words on
    // an "at" line, so one is left after the first two are removed.
    const std::string& c = w[0];
    std::size_t n = w.size();
    int64_t v = 0;
    // The condition is worked out before need is called, so each one tests n first and && keeps it
    // from indexing a word that is not there.
    auto need = [&](bool ok, const char* usage) {
        if (!ok)
            why = std::string("usage: ") + usage;
        return ok;
    };
    if (c == "listen")
        return need(!timed && n <= 2 && (n == 1 || toInt(w[1], 0, 65535, v)), "listen [PORT]");
    if (c == "listen-tls")
        return need(!timed && (n == 3 || (n == 4 && toInt(w[3], 0, 65535, v))), "listen-tls CERT KEY [PORT]");
    // INT32_MAX as the upper bound keeps the later std::stoi of this word from overflowing; the
    // other words read with stoi are bounded for the same reason.
    if (c == "end")
        return need(!timed && n == 2 && toInt(w[1], 0, INT32_MAX, v), "end MS");
    if (c == "version")
        return need(n == 2 && (w[1] == "none" || toInt(w[1], INT32_MIN, INT32_MAX, v)), "version N|none");
    if (c == "register")
        return need(n == 3 && listenerWord(w[1], true, v) &&
                        (w[2] == "answer" || w[2] == "close" || w[2] == "silent"),
                    "register L|* answer|close|silent");
    // N may be 0, which switches the fault off, since record() acts only on a nonzero count.
    if (c == "close-after")
        return need(n == 3 && listenerWord(w[1], false, v) && toInt(w[2], 0, INT64_MAX, v),
                    "close-after L N");
    if (c == "stall-drop")
        return need(n == 4 && listenerWord(w[1], false, v) && toInt(w[2], 0, INT64_MAX, v) &&
                        toInt(w[3], 0, INT32_MAX, v),
                    "stall-drop L N MS");
    if (c == "reading")
        return need(n == 3 && listenerWord(w[1], true, v) && (w[2] == "on" || w[2] == "off"),
                    "reading L|* on|off");
    if (c == "record-limit")
        return need(n == 2 && toInt(w[1], 0, INT32_MAX, v), "record-limit N");
    if (c == "stop" || c == "start" || c == "drop-all")
        return need(n == 2 && listenerWord(w[1], false, v), "stop|start|drop-all L");
    if (c == "push" || c == "publish") {
        // A trial build whose message is thrown away. run() builds from the same words again, so
        // its call succeeds and needs no test of the result.
        Message m;
        return buildMessage(w, 1, m, why);
    }
    why = "unknown command '" + c + "'";
    return false;
}

// Listeners named by a word ("*": every one).
std::vector<ListenerId> targets(const std::string& w, int count) {
    // With two listeners "*" gives 0 and 1. count is the number of listen lines in the whole
    // scenario.
    std::vector<ListenerId> out;
    if (w == "*") {
        for (int l = 0; l < count; ++l)
            out.push_back(l);
    } else {
        out.push_back(std::stoi(w));
    }
    return out;
}

// Takes only words that check() has passed: it indexes and converts them without further tests.
// Errors thrown by the simulator, such as a port that cannot be bound again on start, go on to the
// caller.
void run(const std::vector<std::string>& w, Simulator& sim, int listeners) {
    const std::string& c = w[0];
    if (c == "version") {
        sim.setProtocolVersion(w[1] == "none" ? std::nullopt : std::optional<int32_t>(std::stoi(w[1])));
    } else if (c == "register") {
        Registration r = w[2] == "answer"  ? Registration::Answer
                         : w[2] == "close" ? Registration::Close
                                           : Registration::Silent;
        for (ListenerId l : targets(w[1], listeners))
            sim.setRegistration(l, r);
    } else if (c == "close-after") {
        sim.closeAfterRecords(std::stoi(w[1]), std::stoull(w[2]));
    } else if (c == "stall-drop") {
        sim.stallThenDrop(std::stoi(w[1]), std::stoull(w[2]), Ms(std::stoi(w[3])));
    } else if (c == "reading") {
        for (ListenerId l : targets(w[1], listeners))
            sim.setReading(l, w[2] == "on");
    } else if (c == "record-limit") {
        sim.setRecordLimit(std::size_t(std::stoll(w[1])));
    } else if (c == "stop") {
        sim.stopListener(std::stoi(w[1]));
    } else if (c == "start") {
        sim.startListener(std::stoi(w[1]));
    } else if (c == "drop-all") {
        sim.dropAll(std::stoi(w[1]));
    } else if (c == "push" || c == "publish") {
        // message(0) supplies a fresh guid and the current time; buildMessage then replaces the
        // type 0 and sets the options on top.
        Message m = sim.message(0);
        std::string why;
        buildMessage(w, 1, m, why);
        // push goes to registered connections whatever they subscribed to, publish to those with a
        // matching subscription.
        if (c == "push")
            sim.pushAll(m);
        else
            sim.publish(m);
    }
}

} // namespace

bool parseScenario(std::string_view text, Scenario& out, std::string& error) {
    // Clears what an earlier parse left. After a failure out.lines is empty, though the listener
    // count and endMs may already be set.
    out = Scenario{};
    std::vector<ScenarioLine> now, later;
    int lineNo = 0;
    std::size_t pos = 0;
    // The <= lets a last line without a newline through: with 5 characters and no '\n', end is 5
    // and pos becomes 6, which ends the loop. Text ending in '\n' gives one more empty line, which
    // is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        ScenarioLine sl;
        sl.line = lineNo;
        std::string why;
        if (!splitWords(line, sl.words, why)) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        if (sl.words.empty())
            continue;
        // "at 500 stop 0" becomes atMs 500 with the words "stop" and "0", so check() and run() see
        // the same shape for timed and untimed commands.
        if (sl.words[0] == "at") {
            int64_t ms = 0;
            if (sl.words.size() < 3 || !toInt(sl.words[1], 0, INT32_MAX, ms)) {
                error = "line " + std::to_string(lineNo) + ": usage: at MS COMMAND...";
                return false;
            }
            sl.atMs = int(ms);
            sl.words.erase(sl.words.begin(), sl.words.begin() + 2);
        }
        if (!check(sl.words, sl.atMs >= 0, why)) {
            error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
        if (sl.words[0] == "listen" || sl.words[0] == "listen-tls")
            out.listeners++;
        if (sl.words[0] == "end")
            out.endMs = std::stoi(sl.words[1]);
        (sl.atMs >= 0 ? later : now).push_back(std::move(sl));
    }
    // Every listener a line names must have its listen line.
    for (const auto* list : {&now, &later})
        for (const ScenarioLine& sl : *list) {
            const std::string& c = sl.words[0];
            bool named = c == "register" || c == "close-after" || c == "stall-drop" || c == "reading" ||
                         c == "stop" || c == "start" || c == "drop-all";
            // Tested after the whole text is read, so a command may stand above the listen line it
            // refers to. Ids start at 0: with two listeners, "stop 2" is refused.
            if (named && sl.words[1] != "*" && std::stoi(sl.words[1]) >= out.listeners) {
                error = "line " + std::to_string(sl.line) + ": no listener " + sl.words[1];
                return false;
            }
        }
    // Stable, so commands with the same time run in the order of the file.
    std::stable_sort(later.begin(), later.end(),
                     [](const ScenarioLine& a, const ScenarioLine& b) { return a.atMs < b.atMs; });
    // Untimed lines come first, then timed ones by rising time. runDue depends on this order.
    out.lines = std::move(now);
    out.lines.insert(out.lines.end(), later.begin(), later.end());
    return true;
}

void applyScenario(const Scenario& s, Simulator& sim) {
    // Listeners are added before any command runs, so the ids used by the second pass exist. They
    // follow the order of the listen lines.
    for (const ScenarioLine& sl : s.lines) {
        const auto& w = sl.words;
        if (w[0] == "listen")
            sim.addListener(uint16_t(w.size() > 1 ? std::stoi(w[1]) : 0));
        else if (w[0] == "listen-tls")
            sim.addTlsListener(w[1], w[2], uint16_t(w.size() > 3 ? std::stoi(w[3]) : 0));
    }
    for (const ScenarioLine& sl : s.lines)
        if (sl.atMs < 0 && sl.words[0] != "listen" && sl.words[0] != "listen-tls" && sl.words[0] != "end")
            run(sl.words, sim, s.listeners);
}

// next is a cursor: start with 0 and pass back what was returned, or commands run twice. With
// times -1, -1, 100, 300 and 150 ms elapsed, it skips two lines, runs the third and returns 3.
std::size_t runDue(const Scenario& s, Simulator& sim, int elapsedMs, std::size_t next) {
    while (next < s.lines.size() && (s.lines[next].atMs < 0 || s.lines[next].atMs <= elapsedMs)) {
        // Untimed lines were already run by applyScenario and are only stepped over.
        if (s.lines[next].atMs >= 0)
            run(s.lines[next].words, sim, s.listeners);
        ++next;
    }
    return next;
}

} // namespace msim
