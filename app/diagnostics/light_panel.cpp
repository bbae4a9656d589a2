/*
 * Turns the nine texts of one poll into a colour and blink mode per light, and computes the single
 * colour steps of a blink. It keeps no state: the caller holds each light's current colour and
 * mode and passes them back for every toggle.
 */
#include "app/diagnostics/light_panel.h"

#include "platform/conversions.h"

namespace {

// The status texts are those of the light list's option lists, compared
// exactly as the panel always did.
constexpr const char* kConnected = "Connected";
constexpr const char* kConnecting = "Connecting";

bool HasTraffic(const std::string& rx, const std::string& tx) {
  // These are the counts as polled, not the change since the last poll: "0" and "12" make a
  // connected light blink.
  return Atol(rx) + Atol(tx) != 0;
}

LightUpdate LinkLight(const std::string& status, const std::string& rx, const std::string& tx) {
  if (status == kConnected) {
    return {LightColour::kGreen, HasTraffic(rx, tx) ? kBlinkGreen : kBlinkSteady};
  }
  return {LightColour::kBlack, kBlinkSteady};
}

}  // namespace

std::array<LightUpdate, kLightCount> LightsFromPoll(
    const std::array<std::string, kLightListCount>& v) {
  std::array<LightUpdate, kLightCount> lights;
  lights[kLightPower] = {LightColour::kGreen, std::nullopt};
  lights[kLightStatus] = {LightColour::kGreen, kBlinkGreen};
  // Only the ADSL light knows this state; the other links show black for it.
  if (v[kAdslLinkStatus] == kConnecting) {
    lights[kLightAdsl] = {LightColour::kYellow, kBlinkYellow};
  } else {
    lights[kLightAdsl] = LinkLight(v[kAdslLinkStatus], v[kAdslRxPackets], v[kAdslTxPackets]);
  }
  lights[kLightEthernet] =
      LinkLight(v[kEthernetLinkStatus], v[kEthernetRxPackets], v[kEthernetTxPackets]);
  lights[kLightUsb] = LinkLight(v[kUsbLinkStatus], v[kUsbRxPackets], v[kUsbTxPackets]);
  return lights;
}

LightColour BlinkToggle(LightColour current, int mode) {
  switch (mode) {
    case kBlinkYellow:
      return current == LightColour::kBlack ? LightColour::kYellow : LightColour::kBlack;
    case kBlinkGreen:
      return current == LightColour::kBlack ? LightColour::kGreen : LightColour::kBlack;
    default:
      // Steady and unknown modes keep their colour.
      return current;
  }
}
