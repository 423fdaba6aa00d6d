// Program entry of the server (both builds).
int ServerMain(int argc, char** argv);

int main(int argc, char** argv) { return ServerMain(argc, argv); }
