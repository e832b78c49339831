// The yardstick of the start-up benchmark: a bare Qt Widgets window with the
// same title, started and mapped the same way as the program.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("MIRU");
    window.resize(700, 420);
    window.show();
    return QApplication::exec();
}
