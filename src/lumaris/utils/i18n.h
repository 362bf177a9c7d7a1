// The message language: chosen once at start-up from LANG and kept as the process-wide
// translator. No text of the program passes through it; English is the fallback.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// One locale's translator, known by its locale name ("en", "de"). It holds no messages.
struct LocaleTranslator {
  std::string locale;
};

// Locale names (stored lower case) to translators, with one fallback.
class TranslatorRegistry {
 public:
  // fallback must be one of translators, so the fallback is the registered translator itself.
  TranslatorRegistry(const LocaleTranslator* fallback,
                     std::initializer_list<const LocaleTranslator*> translators);
  // The translator for locale (lower-cased, matched exactly) and true; the fallback and false
  // when none is registered under it.
  std::pair<const LocaleTranslator*, bool> GetTranslator(std::string_view locale) const;
  const LocaleTranslator* Fallback() const { return fallback_; }

 private:
  const LocaleTranslator* fallback_;
  std::map<std::string, const LocaleTranslator*, std::less<>> byLocale_;
};

// The registry (English and German) and the translator chosen from LANG; both set by setupI18n.
extern const TranslatorRegistry* universalTraslator;
extern const LocaleTranslator* Translator;

// Builds the registry once, asks initLocale for the language and stores its translator.
void setupI18n();
// Language and region from LANG; "en" and "US" when LANG is unset. Only LANG counts.
std::pair<std::string, std::string> initLocale();
// The pair for one LANG value: white space trimmed, the part before the first "." split at "_";
// a part without "_" is the language as a whole, and the region stays "US".
std::pair<std::string, std::string> splitLocale(std::string_view lang);

}  // namespace utils
