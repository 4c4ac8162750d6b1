// The translation unit that carries the libraries' shared precompiled
// header (see zelvar_library in cmake/zelvar.cmake); it defines nothing.
