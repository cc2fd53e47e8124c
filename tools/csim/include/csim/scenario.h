// The scenario language of kestova-csim (see the README): instance lines,
// commands run at start, timed commands, and the end time. Simulator::command
// runs one command line; Scenario runs a whole file over several instances
// that share one World.
#pragma once

#include "csim/simulator.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace csim {

// Splits a line into words: blanks separate, "..." groups a word with
// blanks anywhere in it (inside: \" \\ \xHH), a word starting with # starts
// a comment.
bool splitWords(std::string_view line, std::vector<std::string>& out, std::string& err);

// An option of an instance by its scenario key ("protocol", "handshake", ...).
bool setOption(Options& o, std::string_view key, std::string_view value, std::string& err);

// A record of the named type from FIELD=VALUE words; "@folder=N" and
// "@path=TEXT" go to folder and path when given.
bool buildRecord(std::string_view typeName, const std::vector<std::string>& words, std::size_t from, Record& out,
                 std::string& err, uint32_t* folder = nullptr, std::string* path = nullptr);

class Scenario {
public:
    // Reads the text; false with "line N: reason".
    bool parse(std::string_view text, std::string& err);
    // Builds the instances (one, "S0", when the text names none), starts them,
    // runs the start commands and schedules the timed ones. Throws
    // std::runtime_error when an instance cannot start.
    void start(const std::function<void(const std::string&)>& log = {});
    void stop();
    // Runs a command line now: "@NAME COMMAND..." or a command for the first instance.
    bool command(std::string_view line, std::string& err);
    long endMs() const { return endMs_; }
    std::vector<Simulator*> instances();
    Simulator* find(std::string_view name);

private:
    struct Step {
        long atMs = -1; // -1: at start
        std::string target;
        std::string line;
        int lineNo = 0;
    };
    std::string substitute(std::string_view line);
    std::vector<Options> opts_;
    std::vector<Step> steps_;
    long endMs_ = 0;
    std::shared_ptr<World> world_ = std::make_shared<World>();
    std::vector<std::unique_ptr<Simulator>> sims_;
};

} // namespace csim
