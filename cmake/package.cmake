# The Debian package, built by CPack (`make package`) from the install rules of packaging/.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane VPN client: command line and local web console")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Signs in to the Corvane account service, lists its nodes and runs the sing-box engine "
       "in TUN mode, from the command line or from a web console on a local address. The "
       "engine executable and its rule sets are assembled by the user with "
       "corvane-package-engine.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Linked shared libraries come from dpkg-shlibdeps; the rest is loaded, run or read at run time:
# libcurl.so.4 (loaded at its first use, so dpkg-shlibdeps cannot see it), getcap and
# setcap (the TUN capability), the CA certificates of the HTTPS client, python3 for the template
# check of corvane-package-engine; sudo runs setcap for a user who is not root, and `doctor
# --report` records the output of ip (iproute2).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libcap2-bin, ca-certificates, python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo, iproute2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
