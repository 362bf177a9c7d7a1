// Names for parameterised cases (INSTANTIATE_TEST_SUITE_P's fourth argument), so that gtest's
// output, --gtest_filter and ctest name a case alike and readably (ctest adds the executable:
// `server-serve-test.Builds/ServeTest.StartsWithTheSetUpRecordThenTheListenLine/snapshot`).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace testsupport {

// Cases that carry a name of their own, unique in their table.
struct ByName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::string(info.param.name);
  }
};

// Cases told apart by what they hold (an argument vector, an environment): their index, then
// their printed form (the case's PrintTo) as letters and digits, every other run of characters
// one '_'. The index keeps two names apart that differ only in punctuation ("-l=x", "-l x").
struct ByPrintedForm {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name = std::to_string(info.index);
    bool separated = false;
    for (const char c : ::testing::PrintToString(info.param)) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        if (!separated) name += '_';
        name += c;
        separated = true;
      } else {
        separated = false;
      }
    }
    return name;
  }
};

}  // namespace testsupport
