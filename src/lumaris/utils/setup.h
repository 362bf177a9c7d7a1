// The utilities' start-up step, run first of all by the entry point.
#pragma once

namespace utils {

// Chooses the message translator from the locale (setupI18n); nothing else.
void Setup();

}  // namespace utils
