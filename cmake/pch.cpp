// Empty: the target built from this file only compiles a precompiled header
// set for the tests (see pch.cmake).
