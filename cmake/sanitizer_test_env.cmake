# Read by ctest before any test of a sanitizer build runs (the top
# directory's TEST_INCLUDE_FILES), so every test and every program a test
# starts inherits it:
# - allocator_may_return_null: an allocation of an impossible size fails as
#   it does with the C library (null, or std::bad_alloc from new) instead of
#   ending the process with a sanitizer report; the tests that ask for such
#   a size check that the code under test handles the failure. Each
#   sanitizer that replaces the allocator reads it from its own variable:
#   ASAN_OPTIONS for the address sanitizer (with or without undefined),
#   TSAN_OPTIONS for the thread sanitizer. The undefined-behaviour
#   sanitizer alone keeps the C library's allocator.
# - print_stacktrace: an undefined-behaviour report shows where it came from.
# Options already in the environment come last and win.
set(ENV{ASAN_OPTIONS} "allocator_may_return_null=1:$ENV{ASAN_OPTIONS}")
set(ENV{TSAN_OPTIONS} "allocator_may_return_null=1:$ENV{TSAN_OPTIONS}")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:$ENV{UBSAN_OPTIONS}")
