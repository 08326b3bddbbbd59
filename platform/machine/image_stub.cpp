// A driver image is its driver's static library, linked from DriverEntry down, and the
// driver's seamed sources built again without their test seams; this file only gives
// the image target a source of its own.
