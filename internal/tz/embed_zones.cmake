# Writes an assembler file that includes each distinct TZif file of the build
# machine once, and a C++ table of zone names pointing into it. Links and
# copies (Etc/UTC, UTC, Zulu...) share one image.
function(orvane_embed_zones root out_asm out_cpp)
  file(GLOB_RECURSE all RELATIVE ${root} LIST_DIRECTORIES false ${root}/*)
  list(SORT all)
  set(asm ".section .rodata\n")
  set(table "")
  set(count 0)
  set(seen_hashes "")
  foreach(name IN LISTS all)
    if(name MATCHES "^(posix|right)/" OR name MATCHES "[^A-Za-z0-9_/+-]" OR name STREQUAL "posixrules"
       OR name STREQUAL "localtime")
      continue()
    endif()
    file(READ ${root}/${name} magic LIMIT 4)
    if(NOT magic MATCHES "^TZif")
      continue()
    endif()
    file(SHA1 ${root}/${name} hash)
    list(FIND seen_hashes ${hash} found)
    if(found EQUAL -1)
      list(APPEND seen_hashes ${hash})
      set(label "orvane_tz_${count}")
      math(EXPR count "${count} + 1")
      string(APPEND asm ".balign 4\n${label}_begin:\n.incbin \"${root}/${name}\"\n${label}_end:\n"
                        ".globl ${label}_begin\n.globl ${label}_end\n")
      set(label_of_${hash} ${label})
    endif()
    string(APPEND table "    {\"${name}\", ${label_of_${hash}}_begin, ${label_of_${hash}}_end},\n")
    list(APPEND names_used ${name})
  endforeach()
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  set(decls "")
  math(EXPR last "${count} - 1")
  if(count GREATER 0)
    foreach(i RANGE ${last})
      string(APPEND decls "extern \"C\" const char orvane_tz_${i}_begin[], orvane_tz_${i}_end[];\n")
    endforeach()
  endif()
  file(WRITE ${out_asm}.new "${asm}")
  file(WRITE ${out_cpp}.new
"// Generated from ${root} at configure time; do not edit.
#include \"internal/tz/embedded.hpp\"

#include <algorithm>
#include <iterator>

${decls}
namespace orvane::tz {
namespace {
struct Entry {
  std::string_view name;
  const char* begin;
  const char* end;
};
const Entry kZones[] = {
    {\"\", nullptr, nullptr},  // keeps the table non-empty on a machine without zones
${table}};
}  // namespace

std::optional<std::string_view> EmbeddedTZif(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kZones), std::end(kZones), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kZones) || it->name != name || it->begin == nullptr) return std::nullopt;
  return std::string_view(it->begin, static_cast<std::size_t>(it->end - it->begin));
}

}  // namespace orvane::tz
")
  # Rewrite only on change, so an unchanged machine does not rebuild the zones.
  file(COPY_FILE ${out_asm}.new ${out_asm} ONLY_IF_DIFFERENT)
  file(COPY_FILE ${out_cpp}.new ${out_cpp} ONLY_IF_DIFFERENT)
endfunction()
