// The kernel's own view of security descriptors: the self-relative bytes an object
// keeps, and the same descriptor as SDDL for the access check of g7/security.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wdm.h"

namespace g7 {

// The DACL of a descriptor in either form as self-relative bytes (owner, group and SACL
// dropped); false when the descriptor or its DACL is malformed.
bool SecurityDescriptorBytes(PSECURITY_DESCRIPTOR descriptor, std::vector<uint8_t>* out);
// A self-relative descriptor of `size` bytes from outside (a registry text being loaded):
// checked within those bytes and kept as SecurityDescriptorBytes keeps one; false when
// it is malformed or its DACL lies outside it.
bool SecurityDescriptorFromSelfRelative(const uint8_t* data, size_t size, std::vector<uint8_t>* out);
// The self-relative descriptor's DACL as SDDL ("" for a descriptor without a DACL,
// which grants everyone everything).
std::u16string SecurityDescriptorSddl(const std::vector<uint8_t>& bytes);

}  // namespace g7
