// SPDX-License-Identifier: GPL-3.0-or-later
#include "ctl/front/credential.h"

#include "platform/files.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace credential {
namespace {

// The list's binary form (the kernel's, little-endian): a 4-byte version (2), then 8 bytes
// an entry: tag (2 bytes), rights (2 bytes: 4 read, 2 write, 1 execute), id (4 bytes).
enum Tag : unsigned { user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };

unsigned le(const std::string& b, size_t at, int bytes) {
    // Starts from the last byte, the highest: 0x34 0x12 gives 0x1234. The cast keeps a byte of
    // 0x80 or more from being sign-extended over the others. The caller makes sure that the bytes
    // exist.
    unsigned v = 0;
    for (int k = bytes - 1; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
    return v;
}

// This also cures a file with a list: there chmod sets the mask from the group bits, so 600 leaves
// named users and groups nothing.
const char* const fix = ": chmod 600 it";

} // namespace

bool private_access(unsigned mode, const std::string& acl, unsigned self, std::string& why) {
    if (acl.empty()) {
        // Others are looked at first, so 0644 names others and 0640 the group.
        if (mode & 007) {
            why = std::string("others may read or change it") + fix;
            return false;
        }
        if (mode & 070) {
            why = std::string("its group may read or change it") + fix;
            return false;
        }
        return true;
    }
    // A list of five entries has 4 + 5 x 8 = 44 bytes. The length test comes first because a
    // shorter size less 4 would wrap around.
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || le(acl, 0, 4) != 2) {
        why = "its access control list is of a form this program does not know";
        return false;
    }
    // The mask limits every entry but the owner's and others'; without one nothing is limited.
    unsigned limit = 7;
    // A pass of its own, since the mask may stand after entries it limits. Rights 6 under a mask
    // of 4 leave 4; under 0 they leave nothing.
    for (size_t at = 4; at < acl.size(); at += 8)
        if (le(acl, at, 2) == mask)
            limit = le(acl, at + 2, 2) & 7;
    for (size_t at = 4; at < acl.size(); at += 8) {
        const unsigned tag = le(acl, at, 2), rights = le(acl, at + 2, 2) & 7, id = le(acl, at + 4, 4);
        std::string who;
        if (tag == other && rights)
            who = "others";
        else if (tag == group_obj && (rights & limit))
            who = "its group";
        else if (tag == group && (rights & limit))
            who = "group " + std::to_string(id);
        else if (tag == user && id != self && (rights & limit))
            who = "user " + std::to_string(id);
        else if (tag != user_obj && tag != user && tag != group_obj && tag != group && tag != mask && tag != other) {
            why = "its access control list has an entry this program does not know";
            return false;
        }
        if (!who.empty()) {
            why = who + " may read or change it (its access control list)" + fix;
            return false;
        }
    }
    return true;
}

bool private_file(const std::string& path, std::string& why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Symbolic links are followed, so the file they lead to is judged.
    const fs::file_status st = fs::status(path, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    if (!fs::is_regular_file(st)) {
        why = "not a plain file";
        return false;
    }
    std::string acl;
    if (!files::access_acl(path, acl, why))
        return false;
    // Cut to the nine permission bits, without set-user-ID and the like.
    return private_access(static_cast<unsigned>(st.permissions()) & 0777, acl, files::effective_user(), why);
}

} // namespace credential
