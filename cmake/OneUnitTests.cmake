# doz_one_unit(TARGET): builds a test program as one translation unit. Its test files
# share their heavy headers (GoogleTest, Qt, the twin) and instantiate the same
# templates, which a sanitizer build otherwise compiles and instruments once per file.
function(doz_one_unit target)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    # GCC's warning on a class that uses a type of a file's anonymous namespace (a
    # fixture, a table's row) concerns classes seen from several translation units; in
    # one translation unit per program it only misfires.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
