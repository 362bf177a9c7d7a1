/*
 * Checks the way from the LANG variable to the translator in use. The tests cover splitting a
 * locale text into language and region, looking up a translator by language with English as the
 * fallback, and the setup that joins the two. Setup reads the environment and leaves its choice in
 * a global pointer, so each case sets the variables first and calls it afterwards. A fixture saves
 * and restores those variables.
 */
#include <lumaris/utils/i18n.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <lumaris/utils/setup.h>

namespace {

TEST(SplitLocale, LanguageAndRegion) {
  // Surrounding blanks and all from the first "." on are dropped, then the rest is split at "_":
  // "de_DE_x" gives "de" and "DE". Without a "_" the region is "US", but "de_" has one and so
  // keeps its empty region.
  struct {
    std::string lang;
    std::string language;
    std::string region;
  } cases[] = {
      {"de_DE.UTF-8", "de", "DE"},
      {"en_US", "en", "US"},
      {"de_DE_x", "de", "DE"},
      {"DE_de", "DE", "de"},
      {" de_DE.UTF-8", "de", "DE"},
      {"\tfr_FR.UTF-8 \n", "fr", "FR"},
      {"de_AT", "de", "AT"},
      {"de_CH.UTF-8", "de", "CH"},
      {"pt_BR.UTF-8@x", "pt", "BR"},
      {"de_", "de", ""},
      {"_DE", "", "DE"},
      {"de.UTF-8_x", "de", "US"},
      // No "_" before the first ".": the whole part is the language.
      {"C", "C", "US"},
      {"POSIX", "POSIX", "US"},
      {"C.UTF-8", "C", "US"},
      {"de", "de", "US"},
      {"", "", "US"},
      {"   ", "", "US"},
  };
  for (const auto& c : cases) {
    auto [language, region] = utils::splitLocale(c.lang);
    EXPECT_EQ(language, c.language) << "LANG [" << c.lang << "]";
    EXPECT_EQ(region, c.region) << "LANG [" << c.lang << "]";
  }
}

TEST(Registry, LowerCasedExactLookupWithEnglishFallback) {
  // This call comes before the registry pointer is read and checked below.
  utils::setupI18n();
  const auto* registry = utils::universalTraslator;
  ASSERT_NE(registry, nullptr);
  struct {
    std::string name;
    std::string locale;
    bool known;
  } cases[] = {
      {"en", "en", true},
      {"EN", "en", true},
      {"de", "de", true},
      {"De", "de", true},
      {"fr", "en", false},
      {"", "en", false},
      {"de_DE", "en", false},
      {"deu", "en", false},
  };
  for (const auto& c : cases) {
    // The flag tells a real match from the fallback: "EN" and "fr" both give the English
    // translator, but only "EN" is known.
    auto [translator, known] = registry->GetTranslator(c.name);
    ASSERT_NE(translator, nullptr);
    EXPECT_EQ(translator->locale, c.locale) << c.name;
    EXPECT_EQ(known, c.known) << c.name;
  }
  // The fallback is the registered English translator itself, not a copy.
  EXPECT_EQ(registry->Fallback(), registry->GetTranslator("en").first);
}

// Sets LANG and LC_ALL for one case and restores them afterwards.
class LocaleEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is saved as nullopt, so that TearDown unsets it again instead of leaving
    // it empty.
    saveLang_ = get("LANG");
    saveAll_ = get("LC_ALL");
  }
  void TearDown() override {
    put("LANG", saveLang_);
    put("LC_ALL", saveAll_);
  }
  static std::optional<std::string> get(const char* name) {
    // The text is copied because a later setenv may change or invalidate what getenv returned.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The 1 makes setenv replace a value that is already there.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::optional<std::string> saveLang_, saveAll_;
};

TEST_F(LocaleEnvironment, SetupChoosesTheTranslatorFromLangOnly) {
  struct {
    std::optional<std::string> lang;
    std::optional<std::string> lcAll;
    std::string locale;
  } cases[] = {
      {std::nullopt, std::nullopt, "en"},
      {"de_DE.UTF-8", std::nullopt, "de"},
      {"de_AT", std::nullopt, "de"},
      {"de_CH.UTF-8", std::nullopt, "de"},
      {"DE_de", std::nullopt, "de"},
      {" de_DE.UTF-8", std::nullopt, "de"},
      {"de", std::nullopt, "de"},
      {"fr_FR.UTF-8", std::nullopt, "en"},
      {"C", std::nullopt, "en"},
      {"C.UTF-8", std::nullopt, "en"},
      {"", std::nullopt, "en"},
      {std::nullopt, "de_DE.UTF-8", "en"},
      {"en_US.UTF-8", "de_DE.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    put("LANG", c.lang);
    put("LC_ALL", c.lcAll);
    // Setup runs again for every row, so it must replace the translator chosen for the row before.
    utils::Setup();
    ASSERT_NE(utils::Translator, nullptr);
    EXPECT_EQ(utils::Translator->locale, c.locale) << "LANG " << c.lang.value_or("(unset)");
    // Comparing pointers shows that the registry's own translator is in use.
    EXPECT_EQ(utils::Translator, utils::universalTraslator->GetTranslator(c.locale).first);
  }
}

TEST_F(LocaleEnvironment, DefaultsWhenLangIsUnset) {
  // LC_ALL is left as the environment has it, since only LANG decides.
  put("LANG", std::nullopt);
  EXPECT_EQ(utils::initLocale(), std::make_pair(std::string("en"), std::string("US")));
  put("LANG", "de_AT.UTF-8");
  EXPECT_EQ(utils::initLocale(), std::make_pair(std::string("de"), std::string("AT")));
}

}  // namespace
