/*
 * Checks two text helpers of the start-up, with no modem, window or registry needed: one takes
 * credentials from two command-line texts, the other words the message for a missing device.
 */
#include "app/startup_sequence.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseCredentialArguments, TextAfterCaseSensitivePrefixes) {
  struct Case {
    const char* first;
    const char* second;
    const char* user;
    const char* password;
  };
  // Position decides: the first text can give only the user name, the second only the password.
  // One prefix is cut off and the rest kept as it is, so /U/Pboth gives /Pboth.
  const Case cases[] = {
      {"/Ualice@isp", "/Ps3cret", "alice@isp", "s3cret"},
      {"/U", "/P", "", ""},
      {"/ualice", "/P", "", ""},  // lower-case prefix, bare /P
      {"/Ualice", "/ps3cret", "alice", ""},
      {"alice", "s3cret", "", ""},
      {"/Pswapped", "/Uswapped", "", ""},
      {"/U/Pboth", "/P/U", "/Pboth", "/U"},
      {"/U with blanks ", "/P\tx", " with blanks ", "\tx"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const PppCredentials got = ParseCredentialArguments(c.first, c.second);
    EXPECT_EQ(got.user_name, c.user) << c.first;
    EXPECT_EQ(got.password, c.password) << c.second;
  }
}

TEST(NoDeviceMessage, NamesTheWebManagementAddress) {
  EXPECT_EQ(NoDeviceMessage("http://10.1.1.1"),
            "No device found!\nThis is an Ethernet Diagnostic program. If you are using USB "
            "connection, please use http://10.1.1.1 to monitor the QBX-460E.");
}

}  // namespace
