#include "app/service.h"

#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "paths/paths.h"

namespace corvane::app {
namespace {

// The account service's address: CORVANE_API_BASE_URL when it holds more than white space
// (then exactly as given), else the address built in at compile time.
std::string APIBaseURLFromEnvironment() {
  std::string value = process::Getenv("CORVANE_API_BASE_URL");
  if (text::TrimSpace(value).empty()) return CORVANE_DEFAULT_API_BASE_URL;
  return value;
}

}  // namespace

Result<std::shared_ptr<const Service>> NewFromEnvironment() {
  CORVANE_ASSIGN_OR_RETURN(auto settings_path, paths::SettingsPath());
  CORVANE_ASSIGN_OR_RETURN(auto session_path, paths::SessionPath());
  CORVANE_ASSIGN_OR_RETURN(auto state_dir, paths::StateDir());
  // Files in a directory somebody else can change are not the user's own: a planted link or
  // record there would redirect what the program reads, writes and signals.
  CORVANE_TRY(files::CheckPrivateDirectory(filepath::Dir(settings_path)));
  CORVANE_TRY(files::CheckPrivateDirectory(state_dir));

  auto service = std::make_shared<Service>();
  service->Settings.Path = settings_path;
  service->Session.Path = session_path;
  service->StateDir = state_dir;
  service->APIBaseURL = APIBaseURLFromEnvironment();
  service->SingboxDir = paths::SingboxDir();
  service->RouteService = singbox::NewClient();
  return std::shared_ptr<const Service>(std::move(service));
}

}  // namespace corvane::app
