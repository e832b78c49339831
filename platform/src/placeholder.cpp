// Replaced as the platform modules arrive.
