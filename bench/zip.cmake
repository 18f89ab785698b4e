# The zip benchmark: reading and writing archives with the zip library
# beside unzip, python3 zipfile and zip; run through bench/zip-bench.
add_executable(zip_bench ${CMAKE_CURRENT_LIST_DIR}/zip_bench.cc)
target_link_libraries(zip_bench PRIVATE quarn_zip)
