/*
 * Chooses the process's translator from the LANG environment variable. setupI18n builds the
 * registry, takes the language part from initLocale and publishes the results through two global
 * pointers, which stay null until it has run.
 */
#include <lumaris/utils/i18n.h>

#include <cstdlib>

#include <lumaris/strings/ascii.h>

namespace utils {
namespace {

constexpr std::string_view kDefaultLang = "en";
constexpr std::string_view kDefaultLoc = "US";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

const TranslatorRegistry* universalTraslator = nullptr;
const LocaleTranslator* Translator = nullptr;

TranslatorRegistry::TranslatorRegistry(const LocaleTranslator* fallback,
                                       std::initializer_list<const LocaleTranslator*> translators)
    : fallback_(fallback) {
  // Keys are lower-cased here and again on lookup, so "DE" finds "de". The registry keeps bare
  // pointers, so the translators must outlive it.
  for (const LocaleTranslator* t : translators) byLocale_.emplace(strings::Lower(t->locale), t);
}

std::pair<const LocaleTranslator*, bool> TranslatorRegistry::GetTranslator(
    std::string_view locale) const {
  if (auto it = byLocale_.find(strings::Lower(locale)); it != byLocale_.end())
    return {it->second, true};
  return {fallback_, false};
}

std::pair<std::string, std::string> splitLocale(std::string_view lang) {
  while (!lang.empty() && isSpace(lang.front())) lang.remove_prefix(1);
  while (!lang.empty() && isSpace(lang.back())) lang.remove_suffix(1);
  // The encoding is cut off first: "de_DE.UTF-8" becomes "de_DE", then "de" and "DE". Without a
  // dot, find gives npos and the whole text stays.
  lang = lang.substr(0, lang.find('.'));
  auto underscore = lang.find('_');
  if (underscore == std::string_view::npos) return {std::string(lang), std::string(kDefaultLoc)};
  std::string_view region = lang.substr(underscore + 1);
  // A second underscore ends the region, and "de_" gives an empty region rather than the default
  // one.
  return {std::string(lang.substr(0, underscore)), std::string(region.substr(0, region.find('_')))};
}

std::pair<std::string, std::string> initLocale() {
  const char* lang = std::getenv("LANG");
  if (!lang) return {std::string(kDefaultLang), std::string(kDefaultLoc)};
  return splitLocale(lang);
}

void setupI18n() {
  // Static, because the global pointers still refer to these objects after the function returns.
  static const LocaleTranslator english{"en"};
  static const LocaleTranslator german{"de"};
  static const TranslatorRegistry registry(&english, {&english, &german});
  universalTraslator = &registry;
  // Only the language counts; an unknown one silently gives the fallback.
  Translator = registry.GetTranslator(initLocale().first).first;
}

}  // namespace utils
