#include "core/env/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ombrel::core;

constexpr const char* kVar = "OMBREL_CORE_ENV_TEST_VAR";

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kVar); }
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVar, value->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }
};

TEST_F(EnvTest, TextOptions) {
  struct Case {
    std::optional<std::string> value;
    EnvTextOptions options;
    std::optional<std::string> expected;
  };
  const EnvTextOptions raw{};
  const EnvTextOptions trimmed{.trim = true, .empty_is_unset = true};
  const EnvTextOptions keep_empty{.trim = true, .empty_is_unset = false};
  const EnvTextOptions any_bytes{.require_utf8 = false};
  const std::vector<Case> cases = {
      {std::nullopt, raw, std::nullopt},
      {"", raw, ""},
      {" value ", raw, " value "},
      {" value ", trimmed, "value"},
      {"\xC2\xA0value\xE3\x80\x80", trimmed, "value"},
      {"  \t ", trimmed, std::nullopt},
      {"  \t ", keep_empty, ""},
      {"", trimmed, std::nullopt},
      {"bad\xFF", raw, std::nullopt},
      {"bad\xFF", any_bytes, "bad\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    set(c.value);
    EXPECT_EQ(env_text(kVar, c.options), c.expected);
  }
  set("bad\xFF");
  EXPECT_EQ(env_raw(kVar), "bad\xFF");
}

TEST(Switch, Words) {
  for (const char* on : {"1", "true", "TRUE", "Yes", "on", "oN"}) EXPECT_EQ(parse_switch(on), Switch::kOn) << on;
  for (const char* off : {"0", "false", "False", "NO", "off"}) EXPECT_EQ(parse_switch(off), Switch::kOff) << off;
  for (const char* bad : {"", " true", "true ", "2", "enable", "truee", "y", "o", "\xC4\xB0"}) {
    EXPECT_EQ(parse_switch(bad), Switch::kInvalid) << bad;
  }
}

TEST_F(EnvTest, SwitchFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    EnvTextOptions options;
    Switch expected;
  };
  const EnvTextOptions raw{};
  const EnvTextOptions trimmed{.trim = true, .empty_is_unset = true};
  const std::vector<Case> cases = {
      {std::nullopt, raw, Switch::kUnset},
      {"On", raw, Switch::kOn},
      {" yes ", raw, Switch::kInvalid},
      {" yes ", trimmed, Switch::kOn},
      {"OFF\n", trimmed, Switch::kOff},
      {"", raw, Switch::kInvalid},
      {"", trimmed, Switch::kUnset},
      {"true\xFF", raw, Switch::kUnset},
      {"true\xFF", EnvTextOptions{.require_utf8 = false}, Switch::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    set(c.value);
    EXPECT_EQ(env_switch(kVar, c.options), c.expected);
  }
}

}  // namespace
