/*
 * Hands start-up straight to setupI18n and keeps no state.
 */
#include "src/utils/setup.h"

#include "src/utils/i18n.h"

namespace utils {

void Setup() { setupI18n(); }

}  // namespace utils
