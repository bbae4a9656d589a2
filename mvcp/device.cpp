/*
 * Builds the shared identity on first use, both texts starting empty.
 */
#include "mvcp/device.h"

QxMVCPDevice& QxMVCPDevice::Current() {
  static QxMVCPDevice current;
  return current;
}
