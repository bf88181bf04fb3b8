/* The section layout of every target (MAXPAGESIZE: 4 KiB on x86_64, 64 KiB
 * on arm64, whose kernels may use 64 KiB pages).
 *
 * GNU ld's default script keeps RELRO and the writable data in one segment
 * and ends RELRO on a max-page-size boundary by moving its start up, which
 * pads the file by up to a page: on arm64 to more than 64 KiB, on x86_64 by
 * what the text's end happens to leave of its page (3 KiB for the
 * free-threaded build). Here RELRO gets a segment of its own whose end is
 * padded in memory only (a NOBITS section), and the writable data starts on
 * the next page at the same offset within the page, so the file stays
 * contiguous while every segment keeps offset == address modulo the page
 * size and RELRO still covers whole pages. Link with -z now: .got.plt is in
 * RELRO.
 */
PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  relro_load PT_LOAD FLAGS(6);
  data PT_LOAD FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(6);
  note PT_NOTE FLAGS(4);
  eh_frame_hdr PT_GNU_EH_FRAME FLAGS(4);
  stack PT_GNU_STACK FLAGS(6);
  relro PT_GNU_RELRO FLAGS(4);
}

SECTIONS
{
  . = SIZEOF_HEADERS;
  .note.gnu.build-id : { *(.note.gnu.build-id) } :text :note
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_d : { *(.gnu.version_d) }
  .gnu.version_r : { *(.gnu.version_r) }
  .rela.dyn : {
    *(.rela.init) *(.rela.text .rela.text.*) *(.rela.fini)
    *(.rela.rodata .rela.rodata.*) *(.rela.data .rela.data.*)
    *(.rela.got) *(.rela.bss .rela.bss.*) *(.rela.ifunc)
  }
  .rela.plt : { *(.rela.plt) *(.rela.iplt) }
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : ALIGN(16) { *(.plt) *(.iplt) }
  .text : {
    *(.text.unlikely .text.*_unlikely .text.unlikely.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
  }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
  .rodata : { *(.rodata .rodata.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
  .eh_frame : { KEEP (*(.eh_frame)) *(.eh_frame.*) } :text
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }

  /* The next page up at the same offset within the page. (The marker below
   * only tells ld where RELRO starts; its own choice of address is
   * overridden, since it would move RELRO's file offset to a page boundary.) */
  HIDDEN(text_end = .);
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  . = ALIGN(text_end, CONSTANT (MAXPAGESIZE)) + (text_end & (CONSTANT (MAXPAGESIZE) - 1));
  .preinit_array : { KEEP (*(.preinit_array)) } :relro_load :relro
  .init_array : { KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP (*(.init_array)) }
  .fini_array : { KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*))) KEEP (*(.fini_array)) }
  .data.rel.ro : { *(.data.rel.ro.local*) *(.data.rel.ro .data.rel.ro.*) }
  .dynamic : { *(.dynamic) } :relro_load :relro :dynamic
  .got : { *(.got) *(.igot) } :relro_load :relro
  .got.plt : { *(.got.plt) *(.igot.plt) }
  HIDDEN(relro_file_end = .);
  .relro_padding (NOLOAD) : { . = ALIGN(CONSTANT (MAXPAGESIZE)); } :relro_load :relro
  . = DATA_SEGMENT_RELRO_END (0, .);

  /* Same offset within the page as RELRO's file end: no file padding. */
  . = . + (relro_file_end & (CONSTANT (MAXPAGESIZE) - 1));
  .data : { *(.data .data.*) } :data
  .bss : { *(.dynbss) *(.bss .bss.*) *(COMMON) }
  . = DATA_SEGMENT_END (.);

  .comment 0 : { *(.comment) } :NONE
  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) *(.gnu.lto_*) }
}
