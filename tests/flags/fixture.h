// A parser set up like the program's (one value option, two commands), with its output streams,
// environment and terminal width captured, for the tests of this directory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <lumaris/flags/parser.h>

namespace flagstest {

struct Captured {
  flags::Outcome outcome;
  std::string out;
  std::string err;
  std::string config;
  std::string command;  // the active command's name, empty when none
};

struct ProgramParser {
  std::string out, err, config;
  bool serve = false, version = false;
  std::map<std::string, std::string> env;
  int width = 80;
  flags::Parser parser;

  explicit ProgramParser(std::map<std::string, std::string> environment = {},
                         int terminalWidth = 80)
      : env(std::move(environment)), width(terminalWidth), parser(settings()) {
    parser.AddGroup("Application Options")
        .AddValue('l', "config", "Path to the configuration file", &config);
    parser.AddCommand("serve").selected = &serve;
    parser.AddCommand("version").selected = &version;
  }

  flags::Settings settings() {
    flags::Settings s;
    s.programName = "lumaris";
    s.completionVariable = "LUMARIS_COMPLETION";
    s.environment = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.out = [this](std::string_view t) { out += t; };
    s.err = [this](std::string_view t) { err += t; };
    s.terminalWidth = [this] { return width; };
    return s;
  }

  Captured Run(const std::vector<std::string>& args) {
    flags::Outcome o = parser.Parse(args);
    return {o, out, err, config, parser.Active() ? parser.Active()->name : ""};
  }
};

}  // namespace flagstest
