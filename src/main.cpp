/*
 * Entry point: runs the application and exits with status zero once run returns.
 */
#include "app/run.hpp"

int main() { zor::app::run(); }
