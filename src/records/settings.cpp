#include "records/settings.hpp"

namespace ombrel::records {

AppConfig default_app_config() {
  AppConfig config;
  config.tovrin_url = std::string(kDefaultTovrinUrl);
  return config;
}

}  // namespace ombrel::records
