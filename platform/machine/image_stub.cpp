// A driver image is its driver's static library linked whole; this file only gives
// the image target a source of its own.
