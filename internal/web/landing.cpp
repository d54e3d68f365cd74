#include "internal/web/landing.h"

namespace tunnelsmith::web {

std::string LandingPage(bool signIn) {
  std::string page(kLandingPage);
  if (!signIn) return page;
  // Before the page's own script, so that its first requests already go through the sign-in.
  size_t at = page.rfind("<script>");
  if (at == std::string::npos) at = page.rfind("</body>");
  if (at == std::string::npos) at = page.size();
  page.insert(at, kLandingSignIn);
  return page;
}

}  // namespace tunnelsmith::web
