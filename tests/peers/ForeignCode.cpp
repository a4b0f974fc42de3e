// A library that is none of the system's, to load into a genuine program the ways an
// attacker would: preloaded, as an audit library, or loaded later.
extern "C" {

// What makes the loader accept it as an audit library.
unsigned la_version(unsigned version) { return version; }

int twForeignCode() { return 42; }

}  // extern "C"
