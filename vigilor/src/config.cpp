// STUB: replaced by the configuration work.
#include "config.hpp"
namespace vigilor::config {
AppConfig AppConfig::parse(int, char**) { return AppConfig{}; }
}  // namespace vigilor::config
