/** A program that uses zunjava as a module, for the image the module test links. */
module tinyapp {
    requires com.orv.zunjava;
}
