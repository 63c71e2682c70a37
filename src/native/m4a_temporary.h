// The temporary file an M4A encode writes beside its output and renames into place once the output is whole:
// ".<output's stem>.XXXXXX<output's extension>", the X's made random letters and digits by mkstemps. An encode cut
// off by the end of its process leaves it behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace brunq::native {

// The mkstemps template for `output`'s temporary (the extension is the template's suffix).
std::filesystem::path m4a_temporary_template(const std::filesystem::path& output);

// Whether `file_name` names such a temporary of an ".m4a" output.
bool is_m4a_temporary(std::string_view file_name);

}  // namespace brunq::native
