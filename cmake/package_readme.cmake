# The README that installs beside the documents in share/doc/talvex (the Debian package's
# /usr/share/doc/talvex/README.md): made from README.md when the build is configured, and made
# again whenever README.md changes. It keeps what concerns the installed tool, the introduction
# and the part on the command-line tool, and drops what needs the sources (building, the tests,
# the window program and its screenshots). A link to a document installed beside it
# (kvz-format.md, architecture.md) points at that copy; a picture goes, and any other link into
# the sources becomes its text, so that every link of the installed file resolves.
# Sets TALVEX_PACKAGED_README to the file made.
set(TALVEX_PACKAGED_README ${PROJECT_BINARY_DIR}/packaging/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)

file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "\n## " first_section)
string(FIND "${readme}" "\n## The command-line tool\n" tool_section)
string(FIND "${readme}" "\n## Where things are\n" after_tool)
if(first_section EQUAL -1 OR tool_section EQUAL -1 OR after_tool LESS tool_section)
    message(FATAL_ERROR "README.md has no section \"The command-line tool\" followed by "
                        "\"Where things are\": the packaged README cannot be made from it")
endif()
string(SUBSTRING "${readme}" 0 ${first_section} introduction)
math(EXPR tool_length "${after_tool} - ${tool_section}")
string(SUBSTRING "${readme}" ${tool_section} ${tool_length} tool)
set(readme "${introduction}\n${tool}\n## More\n\nThe sources' README.md also says how to ")
string(APPEND readme "build Talvex and its Windows program, and how they are tested.\n")

# Pictures, each on a line of its own, go with their line.
string(REGEX REPLACE "\n!\\[[^]\n]*\\]\\([^)\n]*\\)\n" "\n" readme "${readme}")
# The links to the documents installed beside it are set apart ("]<NAME>") while every other
# link that is no web address becomes its text, then point at those documents.
set(shipped kvz-format.md architecture.md)
foreach(document ${shipped})
    string(REPLACE "[docs/${document}](" "[${document}](" readme "${readme}")
    string(REPLACE "](docs/${document})" "]<${document}>" readme "${readme}")
endforeach()
string(REGEX REPLACE "\\[([^]\n]*)\\]\\(([^):\n]*)\\)" "\\1" readme "${readme}")
foreach(document ${shipped})
    string(REPLACE "]<${document}>" "](${document})" readme "${readme}")
endforeach()

string(REGEX REPLACE "\n\n\n+" "\n\n" readme "${readme}")

file(WRITE ${PROJECT_BINARY_DIR}/packaging/README.md.new "${readme}")
configure_file(${PROJECT_BINARY_DIR}/packaging/README.md.new ${TALVEX_PACKAGED_README} COPYONLY)
