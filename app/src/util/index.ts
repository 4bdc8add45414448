export { cn } from "./cn";
export { folderBaseName } from "./paths";
export { codeSpans, type Run } from "./codeSpans";
export { demoParam } from "./demoParam";
export {
  ModalDialog,
  ModalDialogContent,
  ModalDialogHeader,
  ModalDialogFooter,
  ModalDialogTitle,
  ModalDialogDescription,
} from "./ModalDialog";
