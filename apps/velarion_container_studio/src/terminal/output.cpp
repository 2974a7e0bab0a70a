#include "terminal/output.hpp"

namespace studio {

bool write_stdout(std::string_view text) { return write_whole(stdout, text); }
bool write_stderr(std::string_view text) { return write_whole(stderr, text); }

}  // namespace studio
