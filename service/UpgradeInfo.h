#ifndef ZELVO_SERVICE_UPGRADEINFO_H
#define ZELVO_SERVICE_UPGRADEINFO_H

#include <cstdint>
#include <string>

// The update service's answer; each field named after the JSON key it comes from.
struct UpgradeInfo {
  std::string can_update;
  std::string description;
  std::string version;
  std::string url;
  std::string md5;
  std::int32_t dbid = 0;
};

#endif
