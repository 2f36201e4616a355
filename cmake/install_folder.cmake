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

