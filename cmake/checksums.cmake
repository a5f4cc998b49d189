# Writes, beside each file of a directory, the checksums a Maven repository
# keeps of it: FILE.sha256 and FILE.sha1, each the digest in lower-case hex
# and nothing else. Checksum files already there are not summed again.
#   cmake -DDIR=dir -P checksums.cmake
if(NOT DEFINED DIR)
  message(FATAL_ERROR "checksums.cmake: DIR is not set")
endif()
file(GLOB files LIST_DIRECTORIES false ${DIR}/*)
list(FILTER files EXCLUDE REGEX "\\.(sha256|sha1)$")
foreach(f IN LISTS files)
  foreach(algorithm SHA256 SHA1)
    file(${algorithm} ${f} digest)
    string(TOLOWER ${algorithm} suffix)
    file(WRITE ${f}.${suffix} ${digest})
  endforeach()
endforeach()
