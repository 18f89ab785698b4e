# Fills the man page template:
#   cmake -DIN=<quarn.1.in> -DOUT=<quarn.1> -DOPTIONS=<roff of the options>
#         -DPROJECT_VERSION=<v> -DQUARN_MINIMUM_JAVA=<n> -P man_page.cmake
file(READ "${OPTIONS}" QUARN_STARTUP_OPTIONS_ROFF)
string(STRIP "${QUARN_STARTUP_OPTIONS_ROFF}" QUARN_STARTUP_OPTIONS_ROFF)
configure_file("${IN}" "${OUT}" @ONLY)
