// qbx-builtin-messages DIR FILE...: writes the named message files
// ("mvcp.err", "mvcp.msg") into DIR with the built-in texts of their tables,
// for installing where the utility looks for them; translators start from
// these. A table that no message file can hold unchanged is refused, and the
// build stops, rather than installing a file that changes a text.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/messages.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qbx-builtin-messages DIR FILE...\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::optional<MessageTable> table;
    for (const MessageTable candidate :
         {MessageTable::kCommon, MessageTable::kMvcp, MessageTable::kRequestTemplates}) {
      if (std::strcmp(argv[i], MessageFileName(candidate)) == 0) table = candidate;
    }
    if (!table) {
      std::fprintf(stderr, "qbx-builtin-messages: %s is no message file\n", argv[i]);
      return 2;
    }
    const std::optional<std::string> content = BuiltinMessageFile(*table);
    if (!content) {
      std::fprintf(stderr, "qbx-builtin-messages: %s cannot hold its built-in texts unchanged\n",
                   argv[i]);
      return 1;
    }
    const std::string path = dir + "/" + argv[i];
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *content;
    out.close();
    if (!out) {
      std::fprintf(stderr, "qbx-builtin-messages: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
