# The dev profile's local update server (tools/update-server) speaks HTTPS with a certificate for
# localhost issued by a CA made for this build tree; dev builds trust that CA for update requests
# (PELLWICK_UPDATE_CA_FILE), next to the system's store. Neither key leaves the tree.
# A build given another CA (the dev update package's own build) makes none.
if(NOT "${PELLWICK_UPDATE_CA_FILE}" STREQUAL "")
    return()
endif()
set(PELLWICK_DEV_UPDATE_CA_DIR "${CMAKE_BINARY_DIR}/dev-update-ca")
if(DEFINED PELLWICK_DEV_UPDATE_TREE_DIR)
    set(PELLWICK_DEV_UPDATE_CA_DIR "${PELLWICK_DEV_UPDATE_TREE_DIR}/dev-update-ca")
endif()
if(NOT EXISTS "${PELLWICK_DEV_UPDATE_CA_DIR}/server.pem")
    find_program(OPENSSL openssl)
    if(NOT OPENSSL)
        message(FATAL_ERROR "The dev profile makes its update server's certificate with openssl: "
                            "run scripts/setup")
    endif()
    set(_dir "${PELLWICK_DEV_UPDATE_CA_DIR}")
    file(MAKE_DIRECTORY "${_dir}")
    file(WRITE "${_dir}/server.ext" "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                    "basicConstraints=critical,CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n")
    set(_ec -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    execute_process(
        COMMAND "${OPENSSL}" req -x509 ${_ec} -keyout ca.key -out ca.pem -days 3650
                -subj "/CN=Pellwick development update CA"
                -addext "basicConstraints=critical,CA:TRUE"
                -addext "keyUsage=critical,keyCertSign,cRLSign"
        COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY "${_dir}" OUTPUT_QUIET ERROR_QUIET)
    execute_process(
        COMMAND "${OPENSSL}" req ${_ec} -keyout server.key -out server.csr -subj "/CN=localhost"
        COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY "${_dir}" OUTPUT_QUIET ERROR_QUIET)
    execute_process(
        COMMAND "${OPENSSL}" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial
                -days 825 -extfile server.ext -out server.pem
        COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY "${_dir}" OUTPUT_QUIET ERROR_QUIET)
endif()
set(PELLWICK_UPDATE_CA_FILE "${PELLWICK_DEV_UPDATE_CA_DIR}/ca.pem")
