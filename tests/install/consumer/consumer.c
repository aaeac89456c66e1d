/* SPDX-License-Identifier: MIT */
/*
 * A program built against the installed tree: loads the module through the
 * installed loader from the module directory the package files give
 * (MODULE_DIR), converts argv[1] and prints the output bytes in hex.
 */
#include <qeb-iconv/loader.h>
#include <qeb-iconv/qeb_iconv_common.h>

#include <stdio.h>
#include <string.h>

#ifndef MODULE_DIR
#error "MODULE_DIR must name the installed module directory"
#endif

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer TEXT\n");
        return 2;
    }
    qeb_module m;
    char err[512];
    if (qeb_module_open_name(&m, QEB_DEFAULT_MODULE_NAME, MODULE_DIR, err, sizeof err) !=
        QEB_LOAD_OK) {
        fprintf(stderr, "consumer: %s\n", err);
        return 1;
    }
    void *h = m.open_attr(ICV_REPLACE_INVALID, NULL);
    if (h == ICV_FAILED_OPEN) {
        fprintf(stderr, "consumer: cannot open a descriptor\n");
        qeb_module_close(&m);
        return 1;
    }
    const char *in = argv[1];
    size_t inleft = strlen(argv[1]);
    char out[256];
    char *o = out;
    size_t outleft = sizeof out;
    size_t r = m.iconv(h, &in, &inleft, &o, &outleft);
    m.close(h);
    qeb_module_close(&m);
    if (r == (size_t)-1 || inleft != 0) {
        fprintf(stderr, "consumer: conversion failed\n");
        return 1;
    }
    printf("module %s:", MODULE_DIR);
    for (const char *p = out; p < o; ++p) printf(" %02X", (unsigned char)*p);
    printf("\n");
    return 0;
}
