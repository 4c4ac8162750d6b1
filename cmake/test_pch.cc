// The translation unit that carries the test programs' shared precompiled
// header (see zelvar_test in cmake/zelvar.cmake); it defines nothing.
