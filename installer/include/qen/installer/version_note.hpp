// The installer's version note: an ELF note named "QenTeams", type 1, whose
// four words the packaging step fills in after the program is linked; the
// updater and the installation's helper read it from the file's bytes before
// they start an installer. Expanding QEN_INSTALLER_VERSION_NOTE() once, at
// namespace scope, gives a program that note and the words' symbol.
#pragma once

#include <cstdint>

#define QEN_INSTALLER_VERSION_NOTE()                                \
  asm(".pushsection .note.qen.version, \"a\", @note\n"              \
      ".balign 4\n"                                                 \
      ".long 9\n"                                                   \
      ".long 16\n"                                                  \
      ".long 1\n"                                                   \
      ".asciz \"QenTeams\"\n"                                       \
      ".balign 4\n"                                                 \
      ".globl qen_installer_version_words\n"                        \
      ".hidden qen_installer_version_words\n"                       \
      "qen_installer_version_words:\n"                              \
      ".long 0, 0, 0, 0\n"                                          \
      ".popsection\n");                                             \
  extern "C" const std::uint32_t qen_installer_version_words[4]
