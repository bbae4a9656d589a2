/*
 * Builds the settings LineAt uses when given no active ones.
 */
#include "sim/modem_config.h"

namespace qbxsim {

ModemConfig ModemConfig::Factory() {
  ModemConfig config;
  config.channels[0] = AtmChannel{0, 35, kEncapsulationLlc};
  return config;
}

}  // namespace qbxsim
