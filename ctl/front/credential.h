// SPDX-License-Identifier: GPL-3.0-or-later
// The files that hold the front ends' secrets (the broker's account, the page's token): each
// is taken only when nobody but its owner and the user the server runs as may read or change
// it. Who may is read from the file's access control list where it has one, not from the
// mode bits alone: systemd hands a DynamicUser service its credential as root's file of mode
// 0400 with a list entry that lets the service's user read it, and `ls -l` shows 0440 (the
// group bits of such a file are the list's mask, not the group's rights).
#pragma once

#include <string>

namespace credential {

// Whether the file at path is a plain file that neither its group, nor others, nor any user
// or group its access control list names (other than the user this process acts as) may
// read or change. false with why (one line that names who else may, and the fix).
bool private_file(const std::string& path, std::string& why);

// The decision alone: mode is the file's permission bits (0777), acl the list's bytes as the
// kernel keeps them ("" for none), self the user this process acts as.
bool private_access(unsigned mode, const std::string& acl, unsigned self, std::string& why);

} // namespace credential
