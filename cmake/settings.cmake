# Build settings: every value the maker supplies with a build. They end up in one generated,
# read-only record (config/); nothing is read at run time.

set(PELLWICK_PROFILE "dev" CACHE STRING "Build profile: dev (local development site) or release")
set_property(CACHE PELLWICK_PROFILE PROPERTY STRINGS dev release)
if(NOT PELLWICK_PROFILE MATCHES "^(dev|release)$")
    message(FATAL_ERROR "PELLWICK_PROFILE must be dev or release, not '${PELLWICK_PROFILE}'")
endif()

set(PELLWICK_PRODUCTION_ORIGIN "https://app.pellwick.com" CACHE STRING
    "Production site origin: the fallback origin and the first connect-src source of the start page")
set(PELLWICK_DEV_ORIGIN "http://localhost:3100")
# It is the site's fallback and a source of the start page's content security policy, so it must
# be a bare https origin: no path, no white space or ";" that would change the policy.
if(NOT PELLWICK_PRODUCTION_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "PELLWICK_PRODUCTION_ORIGIN must be an https origin without a path, "
                        "such as https://app.example.com; got '${PELLWICK_PRODUCTION_ORIGIN}'")
endif()
# The version the program reports (About, update checks, the user agent's last token). A build
# setting so that an update can be made from the same sources.
set(PELLWICK_VERSION "${PROJECT_VERSION}" CACHE STRING "Program version (semantic version)")
if(NOT PELLWICK_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "PELLWICK_VERSION must be a semantic version such as 0.2.0, "
                        "not '${PELLWICK_VERSION}'")
endif()
set(PELLWICK_BUNDLE_ID "com.pellwick.mac" CACHE STRING "Bundle (application) identifier")
set(PELLWICK_SUPPORT_EMAIL "support@pellwick.com" CACHE STRING "Address behind Help > Email Support")
set(PELLWICK_SIGNIN_HOST "accounts.google.com" CACHE STRING
    "Host of the account sign-in service that may be shown in the window")

if(PELLWICK_PROFILE STREQUAL "dev")
    set(_origin_default "${PELLWICK_DEV_ORIGIN}")
    set(_endpoint_default "https://localhost:3443/download/mac/latest.json")
else()
    set(_origin_default "${PELLWICK_PRODUCTION_ORIGIN}")
    # The Linux feed: one manifest whose per-platform entries serve every Linux arch, beside
    # (never in place of) the macOS feed on the same host.
    set(_endpoint_default "https://download.pellwick.com/download/linux/latest.json")
endif()
set(PELLWICK_SITE_ORIGIN "${_origin_default}" CACHE STRING "Site origin the window opens")
set(PELLWICK_UPDATE_ENDPOINT "${_endpoint_default}" CACHE STRING "Update manifest URL")
# Refused here as the program would at start: it aborts on an update endpoint that is not an https
# URL, and opens the production site in place of a site origin that is not an http or https URL
# with a host. A host is a name, an IPv4 address or a bracketed IPv6 address; no white space.
set(_host "([A-Za-z0-9_.~%-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]*)?")
if(NOT PELLWICK_UPDATE_ENDPOINT MATCHES "^https://${_host}([/?#][^ \t\r\n]*)?$")
    message(FATAL_ERROR "PELLWICK_UPDATE_ENDPOINT must be an https URL such as "
                        "https://download.example.com/download/linux/latest.json (the program "
                        "refuses to start with any other); got '${PELLWICK_UPDATE_ENDPOINT}'")
endif()
if(NOT PELLWICK_SITE_ORIGIN MATCHES "^https?://${_host}([/?#][^ \t\r\n]*)?$")
    message(FATAL_ERROR "PELLWICK_SITE_ORIGIN must be an http or https origin such as "
                        "https://app.example.com (the program would open "
                        "${PELLWICK_PRODUCTION_ORIGIN} in its place); got '${PELLWICK_SITE_ORIGIN}'")
endif()
set(PELLWICK_UPDATE_PUBKEY "" CACHE STRING
    "Update public key: base64 of a minisign public-key file")
# A local update server's certificate is made on the developer's machine; its CA is trusted next
# to the system store. A release trusts the system store alone.
set(PELLWICK_UPDATE_CA_FILE "" CACHE FILEPATH
    "dev only: one more CA file (PEM) that update requests trust")
if(NOT PELLWICK_UPDATE_CA_FILE STREQUAL "" AND NOT PELLWICK_PROFILE STREQUAL "dev")
    message(FATAL_ERROR "PELLWICK_UPDATE_CA_FILE is for dev builds only; a release trusts the "
                        "system's CA store alone")
endif()

# An update package is held in memory until it is verified; a larger one fails the download.
set(PELLWICK_UPDATE_PACKAGE_LIMIT "1073741824" CACHE STRING
    "Largest update package accepted, in bytes (1 GiB)")
if(NOT PELLWICK_UPDATE_PACKAGE_LIMIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "PELLWICK_UPDATE_PACKAGE_LIMIT must be a positive number of bytes, "
                        "not '${PELLWICK_UPDATE_PACKAGE_LIMIT}'")
endif()

set(PELLWICK_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${PELLWICK_GENERATED_DIR}")

# A second dev tree of the same sources (CI's sanitizer build) may take the update key, the update
# server's CA and the update offer of a tree that made them, rather than make and build its own:
# the offer is an uninstrumented build that differs by nothing else.
set(PELLWICK_DEV_UPDATE_TREE "" CACHE PATH
    "dev only: a configured dev build tree of these sources whose update key, CA and offer to use")
if(NOT PELLWICK_DEV_UPDATE_TREE STREQUAL "")
    get_filename_component(_tree "${PELLWICK_DEV_UPDATE_TREE}" REALPATH)
    get_filename_component(_own "${CMAKE_BINARY_DIR}" REALPATH)
    get_filename_component(_src "${CMAKE_SOURCE_DIR}" REALPATH)
    set(_why "")
    if(NOT PELLWICK_PROFILE STREQUAL "dev" OR NOT PELLWICK_UPDATE_PUBKEY STREQUAL ""
       OR NOT PELLWICK_UPDATE_CA_FILE STREQUAL "")
        string(CONCAT _why "it is for dev builds that set neither PELLWICK_UPDATE_PUBKEY nor "
               "PELLWICK_UPDATE_CA_FILE")
    elseif(_tree STREQUAL _own)
        set(_why "it names this build tree")
    elseif(NOT EXISTS "${_tree}/CMakeCache.txt" OR NOT EXISTS "${_tree}/dev-update-key/update.key"
           OR NOT EXISTS "${_tree}/dev-update-ca/server.pem")
        set(_why "${_tree} is not a configured dev build tree with its own update key and CA")
    else()
        load_cache("${_tree}" READ_WITH_PREFIX _shared_ CMAKE_HOME_DIRECTORY PELLWICK_PROFILE
                   PELLWICK_VERSION PELLWICK_UPDATE_ENDPOINT PELLWICK_DEV_UPDATE
                   PELLWICK_DEV_UPDATE_TREE PELLWICK_GTK)
        get_filename_component(_shared_src "${_shared_CMAKE_HOME_DIRECTORY}" REALPATH)
        if(NOT _shared_src STREQUAL _src OR NOT "${_shared_PELLWICK_PROFILE}" STREQUAL "dev"
           OR NOT "${_shared_PELLWICK_VERSION}" STREQUAL "${PELLWICK_VERSION}"
           OR NOT "${_shared_PELLWICK_UPDATE_ENDPOINT}" STREQUAL "${PELLWICK_UPDATE_ENDPOINT}"
           OR NOT "${_shared_PELLWICK_DEV_UPDATE_TREE}" STREQUAL "" OR NOT "${_shared_PELLWICK_GTK}"
           OR NOT "${_shared_PELLWICK_DEV_UPDATE}")
            string(CONCAT _why "${_tree} is not a dev build of these sources at version "
                   "${PELLWICK_VERSION}, with this update endpoint, that builds its own update offer")
        endif()
    endif()
    if(NOT _why STREQUAL "")
        message(FATAL_ERROR "PELLWICK_DEV_UPDATE_TREE: ${_why}")
    endif()
    set(PELLWICK_DEV_UPDATE_TREE_DIR "${_tree}")
endif()

# The dev profile signs updates with a key made for this build tree; it never leaves the tree.
if(PELLWICK_UPDATE_PUBKEY STREQUAL "" AND PELLWICK_PROFILE STREQUAL "dev")
    set(_keydir "${CMAKE_BINARY_DIR}/dev-update-key")
    if(DEFINED PELLWICK_DEV_UPDATE_TREE_DIR)
        set(_keydir "${PELLWICK_DEV_UPDATE_TREE_DIR}/dev-update-key")
    endif()
    if(NOT EXISTS "${_keydir}/update.pub")
        find_program(MINISIGN minisign)
        if(NOT MINISIGN)
            message(FATAL_ERROR "The dev profile generates its update key with minisign: run "
                                "scripts/setup, or set PELLWICK_UPDATE_PUBKEY")
        endif()
        file(MAKE_DIRECTORY "${_keydir}")
        execute_process(COMMAND "${MINISIGN}" -G -W -p "${_keydir}/update.pub"
                                -s "${_keydir}/update.key"
                        RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "minisign could not generate the dev update key: ${_err}")
        endif()
    endif()
    execute_process(COMMAND base64 -w0 "${_keydir}/update.pub" OUTPUT_VARIABLE _pubkey
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "could not encode the dev update key")
    endif()
    set(PELLWICK_EFFECTIVE_UPDATE_PUBKEY "${_pubkey}")
    set(PELLWICK_DEV_UPDATE_SECRET_KEY "${_keydir}/update.key")
else()
    set(PELLWICK_EFFECTIVE_UPDATE_PUBKEY "${PELLWICK_UPDATE_PUBKEY}")
endif()

# A release must carry a real minisign public key: base64 of a file whose second line is the
# base64 of "Ed" + 8-byte key id + 32-byte key. The length is not fixed: minisign writes the key id
# in the comment line without leading zeros, so about one key in sixteen encodes shorter than 152.
function(pellwick_check_pubkey text)
    string(LENGTH "${text}" _len)
    if(_len EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "PELLWICK_UPDATE_PUBKEY is missing or is not a minisign public-key "
                            "text (base64 of a minisign public-key file); got ${_len} characters")
    endif()
    # As the program reads it: exactly two lines, the second the key.
    execute_process(COMMAND sh -c "printf %s \"$1\" | base64 -d | awk 'END { print NR }'" sh "${text}"
                    OUTPUT_VARIABLE _lines OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND sh -c "printf %s \"$1\" | base64 -d | sed -n 2p | tr -d '\\r'" sh "${text}"
                    OUTPUT_VARIABLE _line RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND sh -c "printf %s \"$1\" | base64 -d | wc -c" sh "${_line}"
                    OUTPUT_VARIABLE _bytes RESULT_VARIABLE _rc2 OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND sh -c "printf %s \"$1\" | base64 -d | head -c 2" sh "${_line}"
                    OUTPUT_VARIABLE _alg OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0 OR NOT _rc2 EQUAL 0 OR NOT _lines EQUAL 2 OR NOT _bytes EQUAL 42
       OR NOT _alg MATCHES "^E[dD]$")
        message(FATAL_ERROR "PELLWICK_UPDATE_PUBKEY does not decode to a minisign public key "
                            "(two lines, the second the base64 of 42 bytes starting with \"Ed\")")
    endif()
endfunction()
pellwick_check_pubkey("${PELLWICK_EFFECTIVE_UPDATE_PUBKEY}")

message(STATUS "Pellwick profile ${PELLWICK_PROFILE}: site ${PELLWICK_SITE_ORIGIN}, "
               "updates ${PELLWICK_UPDATE_ENDPOINT}")

if(PELLWICK_PROFILE STREQUAL "dev")
    include(${CMAKE_CURRENT_LIST_DIR}/dev_update_ca.cmake)
endif()
