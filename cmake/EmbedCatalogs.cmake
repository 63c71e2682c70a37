# brunq_embed_desktop_catalogs(<target>): compiles the desktop catalogs (web/catalog/desktop/<locale>.json)
# into <target> as the back end's translation table, one raw string literal per locale, in table order.
# A locale whose file is missing is embedded as an empty object (its lookups fall back to English).
# Adding, removing or changing a catalog file re-runs the configure step, which rewrites the table.
set(BRUNQ_DESKTOP_LOCALES cs da de el en es fi fr hr hu it ja ko nb nl pl pt pt-BR ro ru sk sv tr uk vi)

function(brunq_embed_desktop_catalogs target)
  set(dir ${CMAKE_SOURCE_DIR}/web/catalog/desktop)
  set(out ${CMAKE_BINARY_DIR}/generated/store/desktop_catalogs.cpp)
  set(delim "brunq_catalog")
  set(rows "")
  set(depends ${dir})
  foreach(locale IN LISTS BRUNQ_DESKTOP_LOCALES)
    set(file ${dir}/${locale}.json)
    if(EXISTS ${file})
      file(READ ${file} text)
      list(APPEND depends ${file})
    else()
      set(text "{}")
    endif()
    string(FIND "${text}" ")${delim}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${file} contains the raw-string delimiter )${delim}\"")
    endif()
    string(APPEND rows "    {\"${locale}\", R\"${delim}(${text})${delim}\"},\n")
  endforeach()
  set(content "// Generated from web/catalog/desktop by cmake/EmbedCatalogs.cmake. Do not edit.
#include \"store/translations.h\"

namespace brunq::store {

std::span<const CatalogText> catalog_texts() {
  static constexpr CatalogText kRows[] = {
${rows}  };
  return kRows;
}

}  // namespace brunq::store
")
  file(WRITE ${out}.tmp "${content}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${depends})
  target_sources(${target} PRIVATE ${out})
endfunction()
