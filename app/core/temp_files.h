// Lost temporary files of earlier runs ("~Ko*.tmp").
#pragma once
#include <string>
#include <vector>

namespace miru::core {

bool isLostTempName(const std::string& name);
// Deletes, in each folder (not below it), the regular files of this user whose
// names match; links, folders and other users' files are left alone. Returns
// how many were deleted.
int deleteLostTempFiles(const std::vector<std::string>& folders);

}  // namespace miru::core
