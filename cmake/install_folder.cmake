# `cmake --install` lays out one application folder (packaging/).
# An update replaces the program's whole folder, so the folder must be the program's alone: an
# install into a folder that holds anything else (/usr/local, a home folder) is refused. The
# rule comes before every other install rule; a folder holding only the program's own entries
# (an earlier install) is fine.
install(CODE [[
    set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    file(GLOB _present RELATIVE "${_dir}" "${_dir}/*" "${_dir}/.*")
    list(REMOVE_ITEM _present . .. pellwick pellwick-swap install-desktop-files web-extensions lib
                                share .pellwick-folder)
    if(_present)
        list(JOIN _present ", " _others)
        message(FATAL_ERROR "${_dir} holds other files (${_others}): Pellwick installs as a "
                            "folder of its own, which an update replaces whole "
                            "(try --prefix ${_dir}/pellwick)")
    endif()
]])


# The desktop entry's Exec names the installed program by its path, quoted only where the Desktop
# Entry Specification requires it (see packaging/linux/install-desktop-files, which writes it the
# same way). A path it cannot name is refused here, before anything is installed.
install(CODE [[
    set(_program "${CMAKE_INSTALL_PREFIX}/pellwick")
    string(ASCII 1 2 3 4 5 6 7 8 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31
                 127 _controls)
    string(REGEX MATCH "[${_controls}]" _control "${_program}")
    if(_control)
        message(FATAL_ERROR "${CMAKE_INSTALL_PREFIX} holds a control character: a desktop entry "
                            "cannot name the program there")
    endif()
    string(REGEX MATCH "[ \t\"'<>~|&;$*?#()`]" _reserved "${_program}")
    string(FIND "${_program}" "\\" _backslash)
    if(NOT _reserved AND _backslash EQUAL -1)
        string(REPLACE "%" "%%" PELLWICK_DESKTOP_EXEC "${_program}")
    elseif(_program MATCHES "%")
        message(FATAL_ERROR "${CMAKE_INSTALL_PREFIX}: a desktop entry cannot name a program whose "
                            "path holds both \"%\" and characters that need quoting (choose "
                            "another folder)")
    else()
        # ", `, $ and \ escaped for the quoted argument, then every \ once more for the key's
        # string value.
        string(REPLACE "\\" "\\\\\\\\" _exec "${_program}")
        string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" _exec "${_exec}")
        set(PELLWICK_DESKTOP_EXEC "\"${_exec}\"")
    endif()
]])
