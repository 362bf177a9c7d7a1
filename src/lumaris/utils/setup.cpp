/*
 * Hands the start-up step straight to setupI18n, which sets the process-wide translator.
 */
#include <lumaris/utils/setup.h>

#include <lumaris/utils/i18n.h>

namespace utils {

void Setup() { setupI18n(); }

}  // namespace utils
